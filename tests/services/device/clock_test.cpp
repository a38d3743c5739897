#include "services/device/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lf {
namespace {

class FakeClock : public Clock {
public:
    std::chrono::nanoseconds monotonic() override { return now; }
    TimeOfDay timeOfDay() override { return time; }

    std::chrono::nanoseconds now{0};
    TimeOfDay time;
};

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override { installClock(&fake_); }
    void TearDown() override { installClock(nullptr); }
    FakeClock fake_;
};

TEST_F(ClockTest, TimerSecondsCountsHundredthsSinceMidnight) {
    struct Case {
        TimeOfDay time;
        float expected;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, 0.0f},
        {{0, 0, 0, 1}, 0.01f},
        {{12, 34, 56, 78}, 45296.78f},
        {{18, 12, 16, 0}, 65536.0f},
        // From 65536 s on the spacing of a single is 1/128 s.
        {{23, 59, 59, 99}, 86399.9921875f},
    };
    for (const auto& c : cases) {
        fake_.time = c.time;
        EXPECT_EQ(timerSeconds(), c.expected) << c.time.hours << ":" << c.time.minutes << ":" << c.time.seconds
                                              << "." << c.time.hundredths;
    }
}

TEST_F(ClockTest, ElapsedSecondsAcrossMidnight) {
    EXPECT_EQ(elapsedSeconds(100.5f, 101.75f), 1.25L);
    EXPECT_EQ(elapsedSeconds(5.0f, 5.0f), 0.0L);
    // 23:59:59.50 to 00:00:00.50
    EXPECT_EQ(elapsedSeconds(86399.5f, 0.5f), 1.0L);
    EXPECT_EQ(elapsedSeconds(86399.9921875f, 0.0f), 0.0078125L);
}

TEST_F(ClockTest, ProgramSecondsFollowsTheMonotonicClock) {
    fake_.now = std::chrono::milliseconds(12345);
    EXPECT_DOUBLE_EQ(programSeconds(), 12.345);
}

TEST(SystemClock, IsInstalledByDefaultAndSane) {
    installClock(nullptr);
    const TimeOfDay t = clock().timeOfDay();
    EXPECT_GE(t.hours, 0);
    EXPECT_LE(t.hours, 23);
    EXPECT_LE(t.seconds, 59);
    EXPECT_LE(t.hundredths, 99);
    const float seconds = timerSeconds();
    EXPECT_GE(seconds, 0.0f);
    EXPECT_LT(seconds, 86400.0f);
    const double first = programSeconds();
    EXPECT_GE(first, 0.0);
    EXPECT_GE(programSeconds(), first);
}

// The system clock's sleeps end at interruptSleeps: a sleep in progress, and
// the next sleep of a thread that has slept before and not since (it may
// have looked for the news just before the interrupt). The sleeps would last
// a minute; the bound only tells an ended sleep from one that ran out.
TEST(SystemClock, InterruptSleepsEndsASleepInProgress) {
    installClock(nullptr);
    using namespace std::chrono_literals;
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread sleeper([&] {
        clock().sleepUntil(clock().monotonic() + 60s);
        done = true;
    });
    // Repeated: the first may come before the sleeper is in its sleep.
    while (!done && std::chrono::steady_clock::now() - start < 30s) {
        interruptSleeps();
        std::this_thread::sleep_for(20ms);
    }
    sleeper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(SystemClock, AnInterruptBetweenTwoSleepsEndsTheNextOne) {
    installClock(nullptr);
    using namespace std::chrono_literals;
    std::thread([] {
        clock().sleepUntil(clock().monotonic() + 1ms);
        interruptSleeps();
        const auto start = std::chrono::steady_clock::now();
        clock().sleepUntil(clock().monotonic() + 60s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        // Taken once: the sleep after it runs its course.
        const auto again = clock().monotonic();
        clock().sleepUntil(again + 2ms);
        EXPECT_GE(clock().monotonic(), again + 2ms);
    }).join();
}

}  // namespace
}  // namespace lf
