/*
 * Checks the two steps by which the keying thread gets precise timing, against a fake that keeps
 * the scheduling state a kernel would. checkPreciseTiming tries what is granted, gives the
 * priority back, records the findings in a TimingPlan and returns a warning line or nothing.
 * beginPreciseTiming later applies that same plan, so the two must be called in this order with
 * one plan. The last test uses real threads to see the stack size they get.
 */
#include "services/device/realtime.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/run_time_error.h"

namespace lf {
namespace {

// A thread's scheduling as the kernel keeps it: what the calls changed.
class FakeTimingCalls : public TimingCalls {
public:
    // The priority is recorded even when it is refused, so a test can see what was asked for.
    // Errors are negative errno values, with 0 for success.
    int setRealTime(int priority) override {
        realTimeAsked = priority;
        if (realTimeError == 0) realTime = true;
        return realTimeError;
    }
    void setNormalPolicy() override { realTime = false; }
    // Refusal needs both a value under the floor and one under the current nice. With a floor of
    // -10 and a nice of 0, -20 gives -EACCES, -10 is granted, and going back to 0 is granted too.
    int setNice(int value) override {
        niceAsked.push_back(value);
        // Raising nice is never refused.
        if (value < lowestNice && value < nice) return -EACCES;
        nice = value;
        return 0;
    }
    int currentNice() override { return nice; }
    long niceLimit() override { return limit; }
    int pinTo(int c) override {
        // Changed only on success, so -1 still means that nothing was pinned.
        if (pinError == 0) pinnedTo = c;
        return pinError;
    }
    int lockMemory() override {
        ++locks;
        return lockError;
    }

    int lowestNice = -20;
    // On the scale of RLIMIT_NICE, where the lowest nice allowed is 20 minus the limit: 30 allows
    // -10 and 25 allows -5.
    long limit = 0;
    int pinError = 0;
    int lockError = 0;
    int locks = 0;
    int pinnedTo = -1;
    // Real time is refused by default, so a test takes the nice path unless it sets this to 0.
    int realTimeError = -EPERM;
    int realTimeAsked = 0;
    bool realTime = false;
    int nice = 0;
    std::vector<int> niceAsked;
};

std::string check(FakeTimingCalls& calls, TimingPlan& plan, std::string_view cpu = "") {
    return checkPreciseTiming(calls, cpu, plan);
}

TEST(PreciseTiming, NiceMinus20WithoutRealTimeGivesNoWarning) {
    FakeTimingCalls calls;
    TimingPlan plan;
    EXPECT_EQ(check(calls, plan), "");
    EXPECT_EQ(calls.niceAsked, (std::vector<int>{-20, 0})) << "asked for, then given back";
    EXPECT_EQ(calls.pinnedTo, -1) << "nothing pinned unless asked for";
}

TEST(PreciseTiming, ARealTimePolicyComesFirstAndNeedsNoNice) {
    FakeTimingCalls calls;
    calls.realTimeError = 0;
    // If the code asked for nice all the same, this floor would refuse it and a warning would
    // appear.
    calls.lowestNice = 0;  // nice would be refused: not asked at all
    TimingPlan plan;
    EXPECT_EQ(check(calls, plan), "");
    EXPECT_GT(calls.realTimeAsked, 0);
    EXPECT_LT(calls.realTimeAsked, 50) << "below the threaded interrupt handlers";
    EXPECT_TRUE(calls.niceAsked.empty());
    EXPECT_TRUE(beginPreciseTiming(calls, plan));
    // The begin must not add a nice request on top of the policy.
    EXPECT_TRUE(calls.niceAsked.empty());
}

// The start-up's calibration is a busy loop: the check must leave the thread
// as it started, and only the keying's begin take the priority found.
TEST(PreciseTiming, TheCheckTakesNothingAndTheBeginTakesWhatItFound) {
    // `startNice` is the value before the check, and `realTime` and `nice` are the state after the
    // begin. In PartOfTheWay the limit 30 gives 20 - 30 = -10: nice is 0 again after the check and
    // -10 after the begin. StartedNiced shows that a thread started at 5 goes back to 5 and not to
    // 0.
    struct Case {
        const char* name;
        int realTimeError, lowestNice;
        long limit;
        int startNice;
        bool realTime;
        int nice;
    } cases[] = {
        {"RealTime", 0, -20, 0, 0, true, 0},
        {"NiceMinus20", -EPERM, -20, 0, 0, false, -20},
        {"PartOfTheWay", -EPERM, -10, 30, 0, false, -10},
        {"NothingGranted", -EPERM, 0, 0, 0, false, 0},
        {"StartedNiced", -EPERM, 5, 0, 5, false, 5},
    };
    for (const auto& c : cases) {
        FakeTimingCalls calls;
        calls.realTimeError = c.realTimeError;
        calls.lowestNice = c.lowestNice;
        calls.limit = c.limit;
        calls.nice = c.startNice;
        TimingPlan plan;
        (void)check(calls, plan);
        // Looked at between the two calls, because the begin would hide a priority that the check
        // had failed to give back.
        EXPECT_FALSE(calls.realTime) << c.name << ": the calibration would run under the policy";
        EXPECT_EQ(calls.nice, c.startNice) << c.name;
        // The result tells only whether the real-time policy was taken; a granted nice still
        // returns false.
        EXPECT_EQ(beginPreciseTiming(calls, plan), c.realTime) << c.name;
        EXPECT_EQ(calls.realTime, c.realTime) << c.name;
        EXPECT_EQ(calls.nice, c.nice) << c.name;
    }
}

// The priority part and the memory part are found separately and joined into one line when both
// are refused. In PartOfTheWay the limit 25 gives 20 - 25 = -5, which the line names; a limit of 0
// gives 20, which is no gain, so the line speaks of normal priority.
TEST(PreciseTiming, EachRefusalIsNamedInOneShortLine) {
    struct Case {
        const char* name;
        int lowestNice;
        long limit;
        int lockError;
        const char* line;
    } cases[] = {
        {"NoNice", 0, 0, 0, "Timing: normal priority (nice -20 refused); keying may drift -- see README"},
        {"PartOfTheWay", -5, 25, 0, "Timing: nice -5 only; keying may drift under load -- see README"},
        {"NoLock", -20, 0, -ENOMEM, "Timing: memory not locked; keying may drift under load -- see README"},
        {"Nothing", 0, 0, -EPERM, "Timing: nice -20 refused, memory not locked; keying may drift -- see README"},
    };
    for (const auto& c : cases) {
        FakeTimingCalls calls;
        calls.lowestNice = c.lowestNice;
        calls.limit = c.limit;
        calls.lockError = c.lockError;
        TimingPlan plan;
        const std::string line = check(calls, plan);
        EXPECT_EQ(line, c.line) << c.name;
        // Short enough for one row of an 80-column screen.
        EXPECT_LT(line.size(), 80u) << c.name;
    }
}

TEST(PreciseTiming, FallsBackToTheNiceLimitsConfAllows) {
    FakeTimingCalls calls;
    calls.lowestNice = -10;
    calls.limit = 30;  // limits.conf "nice -10"
    TimingPlan plan;
    EXPECT_EQ(check(calls, plan), "Timing: nice -10 only; keying may drift under load -- see README");
    // The best value is tried first, then the one worked out from the limit (20 - 30 = -10), and
    // the last request restores the starting nice.
    EXPECT_EQ(calls.niceAsked, (std::vector<int>{-20, -10, 0}));
}

TEST(PreciseTiming, LfCpuPinsAtTheCheckOrEndsTheStartUp) {
    {
        FakeTimingCalls calls;
        TimingPlan plan;
        EXPECT_EQ(check(calls, plan, "3"), "");
        EXPECT_EQ(calls.pinnedTo, 3) << "pinned before the calibration, which then measures that CPU";
    }
    // The setting must be digits from end to end: a letter, a sign, trailing text, a leading blank
    // and a fraction are each refused before any pinning.
    for (const char* setting : {"x", "-1", "3x", " 3", "3.0"}) {
        FakeTimingCalls calls;
        TimingPlan plan;
        EXPECT_EQ(test::errorOf([&] { (void)check(calls, plan, setting); }), RunTimeError::IllegalFunctionCall)
            << setting;
        EXPECT_EQ(calls.pinnedTo, -1) << setting;
    }
    FakeTimingCalls calls;
    // "9" is a well-formed number, so this refusal comes from the pinning call; it ends in the
    // same error kind as a malformed setting.
    calls.pinError = -EINVAL;  // not in the CPUs the process may use
    TimingPlan plan;
    const auto error = test::raisedBy([&] { (void)check(calls, plan, "9"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error(), RunTimeError::IllegalFunctionCall);
    EXPECT_NE(error->detail().find("LF_CPU=9"), std::string::npos) << error->detail();
}

// What the check locked is locked again when the keying begins (the
// threads and buffers made in between, where no MCL_FUTURE covers them);
// nothing is asked again where the check was refused.
TEST(PreciseTiming, TheMemoryIsLockedAgainWhenTheKeyingBegins) {
    for (const int error : {0, -ENOMEM}) {
        FakeTimingCalls calls;
        calls.lockError = error;
        TimingPlan plan;
        (void)check(calls, plan);
        // The plan carries this from the check to the begin, which relies on it to decide about
        // the second lock.
        EXPECT_EQ(plan.memoryLocked, error == 0);
        (void)beginPreciseTiming(calls, plan);
        // Granted: one lock in the check and one in the begin make 2. Refused: the check's single
        // attempt remains.
        EXPECT_EQ(calls.locks, error == 0 ? 2 : 1) << error;
    }
}

// Threads started after the start-up's sizing get stacks of what they need,
// not the stack limit's 8 MiB.
TEST(ThreadMemory, ThreadsStartWithSmallStacks) {
    // Must come before the thread is created, since a running thread's stack keeps its size.
    sizeThreadMemory();
    std::size_t size = 0;
    std::thread([&] {
        pthread_attr_t attributes;
        // A failed ASSERT leaves only the lambda, not the test; `size` then stays 0 and the lower
        // bound below fails as well.
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
    }).join();
    // Both ends matter: too small a stack could overflow, and too large a one would cost much
    // memory once it is locked.
    EXPECT_GE(size, 64u * 1024);
    EXPECT_LE(size, 256u * 1024);
}

}  // namespace
}  // namespace lf
