#include "services/device/realtime.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace lf {
namespace {

class FakeTimingCalls : public TimingCalls {
public:
    int setRealTime(int priority) override {
        realTimeAsked = priority;
        return realTimeError;
    }
    int setNice(int nice) override {
        niceAsked.push_back(nice);
        return nice < lowestNice ? -EACCES : 0;
    }
    long niceLimit() override { return limit; }
    int preferredCpu() override { return cpu; }
    int pinTo(int c) override {
        pinnedTo = c;
        return pinError;
    }
    int lockMemory() override { return lockError; }

    int lowestNice = -20;
    long limit = 0;
    int cpu = 7;
    int pinError = 0;
    int lockError = 0;
    int pinnedTo = -1;
    int realTimeError = -EPERM;
    int realTimeAsked = 0;
    std::vector<int> niceAsked;
};

TEST(PreciseTiming, NiceMinus20WithoutRealTimeGivesNoWarning) {
    FakeTimingCalls calls;
    EXPECT_EQ(beginPreciseTiming(calls), "");
    EXPECT_EQ(calls.niceAsked, std::vector<int>{-20});
    EXPECT_EQ(calls.pinnedTo, 7) << "the last CPU, away from most interrupts";
}

TEST(PreciseTiming, ARealTimePolicyComesFirstAndNeedsNoNice) {
    FakeTimingCalls calls;
    calls.realTimeError = 0;
    calls.lowestNice = 0;  // nice would be refused: not asked at all
    EXPECT_EQ(beginPreciseTiming(calls), "");
    EXPECT_GT(calls.realTimeAsked, 0);
    EXPECT_LT(calls.realTimeAsked, 50) << "below the threaded interrupt handlers";
    EXPECT_TRUE(calls.niceAsked.empty());
    EXPECT_EQ(calls.pinnedTo, 7);
}

TEST(PreciseTiming, EachRefusalIsNamedInOneShortLine) {
    struct Case {
        const char* name;
        int lowestNice;
        long limit;
        int cpu, pinError, lockError;
        const char* line;
    } cases[] = {
        {"NoNice", 0, 0, 3, 0, 0, "Timing: normal priority (nice -20 refused); keying may drift -- see README"},
        {"PartOfTheWay", -5, 25, 3, 0, 0, "Timing: nice -5 only; keying may drift under load -- see README"},
        {"NoPin", -20, 0, 3, -EINVAL, 0, "Timing: no CPU pin; keying may drift under load -- see README"},
        {"NoLock", -20, 0, 3, 0, -ENOMEM, "Timing: memory not locked; keying may drift under load -- see README"},
        {"Nothing", 0, 0, -1, 0, -EPERM, "Timing: nice -20 refused, no CPU pin, memory not locked; see README"},
    };
    for (const auto& c : cases) {
        FakeTimingCalls calls;
        calls.lowestNice = c.lowestNice;
        calls.limit = c.limit;
        calls.cpu = c.cpu;
        calls.pinError = c.pinError;
        calls.lockError = c.lockError;
        const std::string line = beginPreciseTiming(calls);
        EXPECT_EQ(line, c.line) << c.name;
        EXPECT_LT(line.size(), 80u) << c.name;
    }
}

TEST(PreciseTiming, FallsBackToTheNiceLimitsConfAllows) {
    FakeTimingCalls calls;
    calls.lowestNice = -10;
    calls.limit = 30;  // limits.conf "nice -10"
    EXPECT_EQ(beginPreciseTiming(calls), "Timing: nice -10 only; keying may drift under load -- see README");
    EXPECT_EQ(calls.niceAsked, (std::vector<int>{-20, -10}));
}

}  // namespace
}  // namespace lf
