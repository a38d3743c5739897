// Synthesizer search, ratio output and the reference tone.
#include "services/ground/run_time_error.h"
#include "tests/beacon/keying_fixture.h"
#include "tests/support/run_time_error.h"

namespace lf::beacon::test {
namespace {

using SynthTest = KeyingFixture;

struct SearchCase {
    const char* name;
    float ratioLow, ratioHigh, desiredHz;
    float ratio, tone, actualHz;
    std::uint16_t generatorDivisor;  // what the tone generator programs on channel 2
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }


class SynthSearchTest : public KeyingFixture, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SynthSearchTest, FindsTheClosestRatioAndTone) {
    const SearchCase& c = GetParam();
    state.ratioLow = c.ratioLow;
    state.ratioHigh = c.ratioHigh;
    state.desiredHz = c.desiredHz;
    state.divisionRatio = state.soundHz = state.actualHz = -1;  // all replaced
    synthSearch(state);
    EXPECT_EQ(state.divisionRatio, c.ratio);
    EXPECT_EQ(state.soundHz, c.tone);
    EXPECT_EQ(state.actualHz, c.actualHz);
    EXPECT_EQ(state.desiredHz, c.desiredHz);
    ticker->tick(1);  // the first fast tick loads channel 2
    EXPECT_EQ(pc->timerChannel(2).count, c.generatorDivisor);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SynthSearchTest,
    ::testing::Values(
        // 132 / 900 * 1193182.667 = 175000.125, rounded to tenths: the single 175000.1.
        SearchCase{"programmable175000", 128, 255, 175000, 132, 1325, 175000.09375f, 900},
        SearchCase{"fixed132", 132, 132, 175000, 132, 1325, 175000.09375f, 900},
        SearchCase{"programmable160000", 128, 255, 160000, 129, 1240, 160000.6f, 962},
        // 129/860, 132/880, 150/1000, ... all make exactly this frequency: the
        // lowest ratio wins, and within it the lowest tone (1386 and 1387 both
        // give divisor 860).
        SearchCase{"exactFromSeveralRatios", 128, 255, 178977.40625f, 129, 1386, 178977.40625f, 860},
        SearchCase{"exactFromSeveralRatiosNarrowed", 150, 225, 178977.40625f, 150, 1192, 178977.40625f, 1000},
        // Ratios 501..700 try a zero tone, which is skipped; 20 / 23863 hits it exactly.
        SearchCase{"zeroTonesSkipped", 20, 700, 1000.0274f, 20, 50, 1000.0f, 23863}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

TEST_F(SynthTest, SearchWritesTheRatioThenRestartsTheTone) {
    state.dataPort = 632;  // 0278h
    state.ratioLow = state.ratioHigh = 300;  // fixed: the low byte 2Ch goes out
    state.desiredHz = 397727.5;  // 300 / 900 * clock: tone 1325
    clock.set(8, 0, 0, 0);
    synthSearch(state);
    ASSERT_FALSE(station.writes.empty());
    EXPECT_EQ(station.writes.front(), (PortWrite{0x278, 0x2C}));
    // Then the stop sequence (gate and speaker off) and the start sequence.
    const auto speaker = writesTo(0x61);
    ASSERT_GE(speaker.size(), 2u);
    EXPECT_EQ(speaker[speaker.size() - 2] & 0x03, 0x00);
    EXPECT_EQ(speaker.back() & 0x03, 0x03);
    EXPECT_EQ(writesTo(0x43), std::vector<std::uint8_t>{0xB6});
    EXPECT_TRUE(toneDriver().playing());
    EXPECT_EQ(toneDriver().pendingTones(), 1);
    EXPECT_EQ(state.toneStartTime, 28800.0f);
    EXPECT_EQ(state.toneRefreshTime, 0) << "a search does not set the keyboard-send refresh time";
    ticker->tick(1);
    EXPECT_EQ(toneDriver().remainingTicks(), 65535);  // 2000 clock ticks, capped
}

TEST_F(SynthTest, NoCandidateWithin100HzKeepsAndReoutputsThePreviousValues) {
    struct Case {
        const char* name;
        float desiredHz;
    };
    const Case cases[] = {
        {"fixed ratio far off", 1000000},  // 132 / 157 * clock: 3178 Hz off
        {"every divisor zero", 2e8f},       // every tone above the clock
    };
    for (const Case& c : cases) {
        station.writes.clear();
        state.ratioLow = state.ratioHigh = 132;
        state.divisionRatio = 140;
        state.soundHz = 1250;
        state.actualHz = 12345.67f;
        state.desiredHz = c.desiredHz;
        synthSearch(state);
        EXPECT_EQ(state.divisionRatio, 140) << c.name;
        EXPECT_EQ(state.soundHz, 1250) << c.name;
        EXPECT_EQ(state.actualHz, 12345.7f) << c.name << ": still rounded to tenths";
        EXPECT_EQ(writesTo(0x378), std::vector<std::uint8_t>{140}) << c.name;
        ticker->tick(1);
        EXPECT_EQ(pc->timerChannel(2).count, 954) << c.name;  // 1193180 / 1250
    }
}

TEST_F(SynthTest, RatioRangeBeyondTheCounterRangeEnds) {
    // The single-precision counter cannot pass 2^24: the loop stops there.
    state.ratioLow = 16777216;
    state.ratioHigh = 16777316;
    synthSearch(state);
    EXPECT_EQ(state.divisionRatio, 132);  // nothing within 100 Hz
    EXPECT_EQ(state.soundHz, 1325);
}

TEST_F(SynthTest, SearchFailuresEndWithTheirOwnReports) {
    struct Case {
        const char* name;
        float ratioLow, ratioHigh, desiredHz;
        RunTimeError error;
    };
    const Case cases[] = {
        // The zero tones of every ratio are skipped; the best, 200 / 1 Hz, is
        // a tone the generator refuses.
        {"tone below 37 Hz", 128, 255, 200, RunTimeError::IllegalFunctionCall},
    };
    for (const Case& c : cases) {
        state.ratioLow = c.ratioLow;
        state.ratioHigh = c.ratioHigh;
        state.desiredHz = c.desiredHz;
        EXPECT_RUN_TIME_ERROR(synthSearch(state), c.error) << c.name;
    }
}

TEST_F(SynthTest, FixedRatioZeroOffersNoCandidate) {
    state.ratioLow = 0;
    state.ratioHigh = 0;
    state.desiredHz = 175000;
    synthSearch(state);
    EXPECT_EQ(state.divisionRatio, 132);  // the previous ratio and tone stay
    EXPECT_EQ(state.soundHz, 1325);
    ASSERT_FALSE(writesTo(0x378).empty());
    EXPECT_EQ(writesTo(0x378).back(), 132);
}

TEST_F(SynthTest, RefreshToneRestartsAndNotesTheTime) {
    clock.set(9, 30, 0, 50);
    refreshTone(state);
    EXPECT_EQ(state.toneRefreshTime, 34200.5f);
    EXPECT_EQ(state.toneStartTime, 34200.5f);
    EXPECT_TRUE(toneDriver().playing());
    EXPECT_TRUE(writesTo(0x378).empty()) << "no ratio output";
    ticker->tick(1);
    EXPECT_EQ(pc->timerChannel(2).count, 900);
}

}  // namespace
}  // namespace lf::beacon::test
