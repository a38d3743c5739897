// Delay calibration, element timing, the deadline waits and the key-up at
// every end.
#include <chrono>

#include "services/console/print.h"
#include "services/console/screen.h"
#include "services/device/clock.h"
#include "services/ground/run_time_error.h"
#include "tests/beacon/keying_fixture.h"
#include "tests/support/run_time_error.h"

namespace lf::beacon::test {
namespace {

using TimingTest = KeyingFixture;

TEST_F(TimingTest, TimingFollowsSpeedAndLookupTime) {
    struct Case {
        const char* name;
        float wpm, loopSeconds, lookupSeconds;
        float dot, charGap, wordGap;
    };
    // Powers of two keep the quotients exact. A count is 100 passes, so a
    // lookup of loopSeconds / 10 takes one count off the character gap.
    const Case cases[] = {
        {"no lookup time", 12, 0.0078125f, 0, 128, 256, 512},
        {"lookup of five counts", 12, 0.0078125f, 0.00390625f, 128, 251, 507},
        {"lookup of less than a count", 12, 0.0078125f, 0.0004882812f, 128, 256, 512},
        {"lookup slower than two units", 12, 0.0078125f, 0.25f, 128, -64, 192},
        {"negative speed", -12, 0.0078125f, 0, -128, -256, -512},
        {"quotient floored", 7, 0.0078125f, 0, 219, 438, 876},  // 12 / (7 * 2^-7) = 219.43
    };
    for (const Case& c : cases) {
        state.wpm = c.wpm;
        state.timing.loopSeconds = c.loopSeconds;
        state.timing.lookupSeconds = c.lookupSeconds;
        computeTiming(state);
        EXPECT_EQ(state.timing.dotLoops, c.dot) << c.name;
        EXPECT_EQ(state.timing.charGapLoops, c.charGap) << c.name;
        EXPECT_EQ(state.timing.wordGapLoops, c.wordGap) << c.name;
    }
}

TEST_F(TimingTest, QuotientIsFlooredInTheExtendedFormat) {
    // 12 / (12 * 0.001f) lies just below 1000 (0.001f is slightly above 0.001).
    state.wpm = 12;
    state.timing.loopSeconds = 0.001f;
    computeTiming(state);
    EXPECT_EQ(state.timing.dotLoops, 999);
}

TEST_F(TimingTest, ZeroSpeedIsADivisionByZero) {
    state.wpm = 0;
    EXPECT_RUN_TIME_ERROR(computeTiming(state), RunTimeError::DivisionByZero);
}

TEST_F(TimingTest, CalibrationTimesTheLoopOnTheTimeOfDay) {
    struct Case {
        const char* name;
        int h, m, s, c;
        long step;  // hundredths between two clock readings
        float loopSeconds;
    };
    const Case cases[] = {
        // The loop check sees 0.3, 0.6, 0.9 and 1.2 s, so four passes in 1.5 s.
        {"midday", 12, 0, 0, 0, 30, 0.375f},
        {"across midnight", 23, 59, 59, 50, 30, 0.375f},
        // The check sees 0.25, 0.5, 0.75 and exactly 1 s, which is not yet
        // more than one second: a fifth pass, 1.5 s over five.
        {"exactly one second runs on", 12, 0, 0, 0, 25, 0.3f},
    };
    for (const Case& c : cases) {
        clearScreen();
        clock.set(c.h, c.m, c.s, c.c);
        clock.step = c.step;
        calibrateDelay(state);
        EXPECT_NEAR(state.timing.loopSeconds, c.loopSeconds, 0.001f) << c.name;
        EXPECT_EQ(screen().rowTrimmed(1), "calibrating loop timing") << c.name;
        EXPECT_EQ(screen().cursorRow(), 2) << c.name;
    }
}

// A step of the time of day inside the ten timed lookups once took a tenth of
// a second off every character gap; the lookups are timed on the monotonic
// clock now, and only their real duration comes off.
TEST_F(TimingTest, CharacterGapGivesBackTheRealLookupTime) {
    struct FineClock : Clock {
        SteppingClock& base;
        std::chrono::nanoseconds now{0};
        std::chrono::nanoseconds perReading{0};
        explicit FineClock(SteppingClock& b) : base(b) {}
        std::chrono::nanoseconds monotonic() override { return now += perReading; }
        TimeOfDay timeOfDay() override { return base.timeOfDay(); }
    } fine(clock);
    installClock(&fine);
    clock.step = 30;  // every time-of-day reading moves 0.3 s, the lookups' too
    struct Case {
        const char* name;
        std::chrono::nanoseconds perReading;  // the ten lookups take one step
        float lookupSeconds;
    };
    // loopSeconds comes out as 0.375 s: a count is 37.5 ms.
    const Case cases[] = {
        {"a quick lookup", std::chrono::nanoseconds(700), 0.00000007f},
        {"ten lookups of one count each", std::chrono::microseconds(375000), 0.0375f},
    };
    for (const Case& c : cases) {
        fine.perReading = c.perReading;
        calibrateDelay(state);
        EXPECT_FLOAT_EQ(state.timing.lookupSeconds, c.lookupSeconds) << c.name;
    }
    installClock(&clock);

    state.wpm = 1;
    state.timing.loopSeconds = 0.375f;  // dot: 12 / 0.375 = 32 counts
    state.timing.lookupSeconds = 0.00000007f;
    computeTiming(state);
    EXPECT_EQ(state.timing.charGapLoops, 64) << "well under a count: nothing comes off";
    state.timing.lookupSeconds = 0.0375f;
    computeTiming(state);
    EXPECT_EQ(state.timing.charGapLoops, 63) << "one count";
    EXPECT_EQ(state.timing.wordGapLoops, 127);
}

TEST_F(TimingTest, DelayCountsOfElementsAreTakenFromTheTiming) {
    state.timing.dotLoops = 5;
    state.timing.charGapLoops = -1;  // no extra gap
    state.timing.wordGapLoops = 11;
    elementDot(state);
    elementDash(state);
    gapInCode(state);
    gapWord(state);
    gapAfterChar(state);
    EXPECT_EQ(log, "5(5)0(5)5(15)0(5)0(10)0(11)0(-1)");
}

// Virtual monotonic time: each reading moves it by a microsecond, so the
// final spin of a wait ends; a sleep jumps to its deadline, and the chosen
// sleep also overshoots by `stall`, as a preempted or late-woken thread does.
struct StallingClock : Clock {
    SteppingClock& base;
    std::chrono::nanoseconds now{std::chrono::seconds(1)};
    std::chrono::nanoseconds stall{0};
    int stallAtSleep = 1;  // 1: the first sleep
    int sleeps = 0;
    explicit StallingClock(SteppingClock& b) : base(b) {}
    std::chrono::nanoseconds monotonic() override { return now += std::chrono::microseconds(1); }
    TimeOfDay timeOfDay() override { return base.timeOfDay(); }
    void sleepUntil(std::chrono::nanoseconds deadline) override {
        if (deadline > now) now = deadline;
        if (++sleeps == stallAtSleep) now += stall;
    }
};

TEST_F(TimingTest, AStalledWaitDoesNotLengthenTheElement) {
    using namespace std::chrono_literals;
    StallingClock stalling(clock);
    installClock(&stalling);
    std::vector<std::chrono::nanoseconds> keyTimes;
    station.onWrite = [&](const PortWrite& w) {
        if (w.address == keyPort) keyTimes.push_back(stalling.now);
    };
    state.timing.loopSeconds = 0.01f;
    state.timing.dotLoops = 1000;  // 1000 x 100 passes x 10 us: 1 s, four pieces of sleep
    struct Case {
        const char* name;
        std::chrono::nanoseconds stall;
        int stallAtSleep;
        std::chrono::nanoseconds mark;  // key-down to key-up
    };
    const Case cases[] = {
        {"no stall", 0ms, 1, 1000ms},
        {"stalled early in the wait", 30ms, 1, 1000ms},
        // Within the shortest spin the wait ever takes.
        {"woken late from the last sleep before the spin", 40us, 4, 1000ms},
        // Nothing can give the time back, but nothing is added to it either:
        // the first sleep (250 ms) ends 1.2 s late.
        {"stalled past the deadline", 1200ms, 1, 1450ms},
    };
    for (const Case& c : cases) {
        keyTimes.clear();
        stalling.stall = c.stall;
        stalling.stallAtSleep = c.stallAtSleep;
        stalling.sleeps = 0;
        elementDot(state);
        ASSERT_EQ(keyTimes.size(), 2u) << c.name;
        EXPECT_GE(keyTimes[1] - keyTimes[0], c.mark) << c.name;
        EXPECT_LE(keyTimes[1] - keyTimes[0], c.mark + 20us) << c.name << ": a few clock readings at most";
        if (c.stall < 100ms) {
            EXPECT_GT(stalling.sleeps, 1) << c.name << ": the wait sleeps, in slices";
        }
    }
    installClock(&clock);
}

TEST_F(TimingTest, SlowSpeedsKeyExactElements) {
    StallingClock virtualTime(clock);
    installClock(&virtualTime);
    struct Case {
        float wpm;
        double dotSeconds;
    };
    // QRSS: dots of 3 s, 10 s and a minute.
    const Case cases[] = {{0.4f, 3}, {0.12f, 10}, {0.02f, 60}, {13, 1.2 / 13}};
    for (const Case& c : cases) {
        state.wpm = c.wpm;
        state.timing.loopSeconds = 0.000137f;  // a count: 13.7 us
        state.timing.lookupSeconds = 0;
        computeTiming(state);
        const auto start = virtualTime.monotonic();
        gapAfterElement(state);
        const std::chrono::duration<double> taken = virtualTime.monotonic() - start;
        // Within one count of the nominal length, and the clock readings.
        EXPECT_NEAR(taken.count(), c.dotSeconds, 0.0000137 + 0.00002) << c.wpm;
        EXPECT_NEAR(std::chrono::duration<double>(delayDuration(state.timing, 3 * state.timing.dotLoops)).count(),
                    3 * c.dotSeconds, 3 * 0.0000137)
            << c.wpm;
    }
    installClock(&clock);
}

TEST_F(TimingTest, CountsBelowOneWaitNotAtAll) {
    state.timing.loopSeconds = 0.01f;
    for (const float n : {0.0f, 0.5f, -3.0f, -1e30f}) EXPECT_EQ(delayDuration(state.timing, n).count(), 0) << n;
    EXPECT_EQ(delayDuration(state.timing, 1.9f), std::chrono::microseconds(1000)) << "floored";
    EXPECT_GT(delayDuration(state.timing, 3e38f), std::chrono::hours(24)) << "huge but finite";
}

// A single-precision counter cannot pass 2^24: such counts still end, each
// after the full length of its count.
TEST_F(TimingTest, CountsBeyondTheSingleCounterRangeWaitTheirLength) {
    state.timing.loopSeconds = 0.00001f;  // a count: 1 us
    for (const float n : {16777215.0f, 16777216.0f, 16777218.0f, 25000000.0f}) {
        const double seconds = static_cast<double>(n) * 100 * (static_cast<double>(state.timing.loopSeconds) / 1000);
        EXPECT_NEAR(std::chrono::duration<double>(delayDuration(state.timing, n)).count(), seconds, 1e-6) << n;
        const auto start = clock.monotonic();
        delayUnits(state, n);  // sleeps pass at once on the fixture's clock
        const std::chrono::duration<double> taken = clock.monotonic() - start;
        EXPECT_GE(taken.count(), seconds - 1e-6) << n;
        EXPECT_LT(taken.count(), seconds + 1) << n;
    }
}

TEST_F(TimingTest, KeyUpWritesTheKeyUpByteAndNeverThrows) {
    state.keyUpValue = 0x102;  // low byte 02h
    keyUp(state);
    EXPECT_EQ(writesTo(0x37A), std::vector<std::uint8_t>{0x02});

    station.writes.clear();
    state.controlPort = 70000;  // roundToWord refuses it
    keyUp(state);
    EXPECT_TRUE(station.writes.empty());
}

}  // namespace
}  // namespace lf::beacon::test
