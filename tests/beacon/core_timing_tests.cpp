// Delay calibration, element timing and the key-up at every end.
#include "services/runtime/error.h"
#include "tests/beacon/core_fixture.h"

namespace lf::beacon::test {
namespace {

TEST_F(BeaconCoreTest, TimingFollowsSpeedAndLookupTime) {
    struct Case {
        const char* name;
        float wpm, loopSeconds, lookupSeconds;
        float dot, charGap, wordGap;
    };
    // Powers of two keep the quotients exact.
    const Case cases[] = {
        {"no lookup time", 12, 0.0078125f, 0, 128, 256, 512},
        {"lookup of 125 passes", 12, 0.0078125f, 0.0009765625f, 128, 131, 387},
        {"lookup slower than two units", 12, 0.0078125f, 0.03125f, 128, -3744, -3488},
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

TEST_F(BeaconCoreTest, QuotientIsFlooredInTheExtendedFormat) {
    // 12 / (12 * 0.001f) lies just below 1000 (0.001f is slightly above 0.001).
    state.wpm = 12;
    state.timing.loopSeconds = 0.001f;
    computeTiming(state);
    EXPECT_EQ(state.timing.dotLoops, 999);
}

TEST_F(BeaconCoreTest, ZeroSpeedIsADivisionByZero) {
    state.wpm = 0;
    try {
        computeTiming(state);
        FAIL() << "no error";
    } catch (const ProgramError& e) {
        EXPECT_EQ(e.error(), RunTimeError::DivisionByZero);
    }
}

TEST_F(BeaconCoreTest, CalibrationTimesTheLoopAndTheLookup) {
    struct Case {
        const char* name;
        int h, m, s, c;
        long step;  // hundredths between two clock readings
        float loopSeconds, lookupSeconds;
    };
    const Case cases[] = {
        // The loop check sees 0.3, 0.6, 0.9 and 1.2 s, so four passes in 1.5 s;
        // the lookups take 0.3 s.
        {"midday", 12, 0, 0, 0, 30, 0.375f, 0.03f},
        {"across midnight", 23, 59, 59, 50, 30, 0.375f, 0.03f},
        // The check sees 0.25, 0.5, 0.75 and exactly 1 s, which is not yet
        // more than one second: a fifth pass, 1.5 s over five.
        {"exactly one second runs on", 12, 0, 0, 0, 25, 0.3f, 0.025f},
    };
    for (const Case& c : cases) {
        clearScreen();
        clock.set(c.h, c.m, c.s, c.c);
        clock.step = c.step;
        calibrateDelay(state);
        EXPECT_NEAR(state.timing.loopSeconds, c.loopSeconds, 0.001f) << c.name;
        EXPECT_NEAR(state.timing.lookupSeconds, c.lookupSeconds, 0.001f) << c.name;
        EXPECT_EQ(screen().rowTrimmed(1), "calibrating loop timing") << c.name;
        EXPECT_EQ(screen().cursorRow(), 2) << c.name;
    }
}

TEST_F(BeaconCoreTest, LookupFasterThanTheClockMeasuresZero) {
    // The clock moves 0.55 s at each of its first two readings and then stands:
    // the loop check sees 0.55 and 1.10 s, the lookups see no time at all.
    struct StoppingClock : Clock {
        SteppingClock& base;
        int readings = 0;
        explicit StoppingClock(SteppingClock& b) : base(b) {}
        std::chrono::nanoseconds monotonic() override { return base.monotonic(); }
        TimeOfDay timeOfDay() override {
            base.step = ++readings < 3 ? 55 : 0;
            return base.timeOfDay();
        }
    } stopping(clock);
    installClock(&stopping);
    calibrateDelay(state);
    installClock(&clock);
    EXPECT_NEAR(state.timing.loopSeconds, 0.55f, 0.005f);  // 1.10 s over two passes
    EXPECT_EQ(state.timing.lookupSeconds, 0);
}

TEST_F(BeaconCoreTest, DelayCountsOfElementsAreTakenFromTheTiming) {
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

TEST_F(BeaconCoreTest, DelaysBeyondTheSingleCounterRangeEnd) {
    // A single-precision counter cannot pass 2^24; such counts must still end
    // (one inner pass of delayUnits each, a few tens of milliseconds).
    for (const float n : {16777215.0f, 16777216.0f, 16777218.0f, 25000000.0f}) delayPasses(n);
    SUCCEED();
}

TEST_F(BeaconCoreTest, TimingFollowsTheLoopSpeedSeenWhileSending) {
    state.wpm = 13;
    state.timing.loopSeconds = 0.000004f;  // 4 us per 1000 passes at start-up
    state.timing.lookupSeconds = 0;
    computeTiming(state);
    const float calibratedDot = state.timing.dotLoops;

    // Delays too short to time well, or not timed at all, change nothing.
    for (int i = 0; i < 30; ++i) trackLoopSpeed(state, 100, 0.001);
    for (int i = 0; i < 30; ++i) trackLoopSpeed(state, calibratedDot, 0);
    EXPECT_EQ(state.timing.loopSeconds, 0.000004f);

    // The machine runs 10 % faster now; a few preempted delays do not count.
    const double passes = static_cast<double>(calibratedDot) * 100;
    for (int i = 0; i < 14; ++i) trackLoopSpeed(state, calibratedDot, passes * 0.0000000036);
    EXPECT_EQ(state.timing.loopSeconds, 0.000004f) << "no change before the window is full";
    trackLoopSpeed(state, calibratedDot, passes * 0.0000000036 * 3);
    EXPECT_NEAR(state.timing.loopSeconds, 0.0000036, 1e-10);
    EXPECT_NEAR(state.timing.dotLoops, calibratedDot / 0.9, calibratedDot * 0.001);
    EXPECT_EQ(state.timing.wordGapLoops, 4 * state.timing.dotLoops);

    // A change within the tolerance leaves the timing as it is.
    const float settled = state.timing.loopSeconds;
    for (int i = 0; i < 15; ++i) trackLoopSpeed(state, calibratedDot, passes * settled / 1000 * 1.001);
    EXPECT_EQ(state.timing.loopSeconds, settled);
}

TEST_F(BeaconCoreTest, KeyUpWritesTheKeyUpByteAndNeverThrows) {
    state.keyUpValue = 0x102;  // low byte 02h
    keyUp(state);
    EXPECT_EQ(writesTo(0x37A), std::vector<std::uint8_t>{0x02});

    recorder->writes.clear();
    state.controlPort = 70000;  // roundToWord refuses it
    keyUp(state);
    EXPECT_TRUE(recorder->writes.empty());
}

}  // namespace
}  // namespace lf::beacon::test
