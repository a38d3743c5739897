// Two stations on one PC, forced onto one CPU: the second's start-up (its
// second-long busy calibration above all) takes nothing from the first's
// keying, which holds the real-time policy.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/trace.h"

namespace lf::test {
namespace {

constexpr double kWpm = 25;
constexpr double kUnit = 1.2 / kWpm;
constexpr double kToleranceMs = 1.0;
const std::string kRecord = "\"PARIS PARIS\",1325,132,175000,25,890,888,5,0,0\r\n";

// Whether the beacon would be granted the policy, tried on a thread of its own.
bool realTimeAllowed() {
    bool allowed = false;
    std::thread([&allowed] {
        sched_param param{};
        param.sched_priority = 1;
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }).join();
    return allowed;
}

// The calling thread, and the processes and threads it starts, on one CPU:
// CPU 1 where there is one (CPU 0 takes most interrupts), as in the
// benchmark.
class OneCpu {
public:
    OneCpu() {
        sched_getaffinity(0, sizeof before_, &before_);
        const int cpu = CPU_ISSET(1, &before_) ? 1 : sched_getcpu();
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(cpu >= 0 ? cpu : 0, &only);
        sched_setaffinity(0, sizeof only, &only);
    }
    ~OneCpu() { sched_setaffinity(0, sizeof before_, &before_); }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;

private:
    cpu_set_t before_{};
};

// How far each mark and gap is from its nominal length (1 or 3 units for a
// mark; 1, 3 or 9 for a gap), in ms.
std::vector<double> deviationsMs(const std::vector<std::pair<double, double>>& marks) {
    std::vector<double> out;
    const auto nearest = [](double length, std::initializer_list<double> units) {
        double best = 1e9;
        for (double u : units) best = std::min(best, std::fabs(length - u * kUnit));
        return best * 1000;
    };
    // The last mark may be cut short by the end of the run.
    for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
        out.push_back(nearest(marks[i].second - marks[i].first, {1, 3}));
        out.push_back(nearest(marks[i + 1].first - marks[i].second, {1, 3, 9}));
    }
    return out;
}

TEST(BeaconNeighbours, ASecondBeaconStartingOnTheSameCpuLeavesTheFirstOnTime) {
    if (!realTimeAllowed()) GTEST_SKIP() << "needs the real-time policy (root or CAP_SYS_NICE)";
    TempDir first;
    TempDir second;
    first.write("LFKY.CFG", kRecord);
    second.write("LFKY.CFG", kRecord);
    ProcessOptions keying = inDirectory(first, {"LF_TRACE=" + first.file("trace")});
    keying.closeInputAtEnd = false;
    keying.signalAfterSeconds = 7.0;
    keying.signal = SIGTERM;
    ProcessOptions starting = inDirectory(second);
    starting.closeInputAtEnd = false;
    starting.signalAfterSeconds = 3.0;  // its banner, calibration and search
    starting.signal = SIGTERM;
    ProcessResult keyed;
    ProcessResult started;
    {
        const OneCpu pin;
        std::thread a([&] { keyed = runProcess(programPath("lfbeacon"), keying); });
        // The first keys by now (its start-up takes under two seconds).
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        std::thread b([&] { started = runProcess(programPath("lfbeacon"), starting); });
        a.join();
        b.join();
    }
    ASSERT_FALSE(keyed.timedOut);
    ASSERT_FALSE(started.timedOut);
    EXPECT_EQ(started.status, 128 + SIGTERM) << started.output;
    EXPECT_NE(started.output.find("calibrating loop timing"), std::string::npos) << started.output;
    const auto trace = parseTrace(first.read("trace"));
    const auto marks = keyIntervals(trace, 0x37A, 5);
    // About five seconds of keying, the second's start-up in the middle.
    ASSERT_GT(marks.size(), 20u);
    const auto deviations = deviationsMs(marks);
    const auto worst = std::max_element(deviations.begin(), deviations.end());
    const std::size_t at = static_cast<std::size_t>(worst - deviations.begin());
    EXPECT_LE(*worst, kToleranceMs) << "element " << at << " of " << deviations.size() << ", at "
                                    << marks[at / 2].first << " s";
}

}  // namespace
}  // namespace lf::test
