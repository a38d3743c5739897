#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "services/console/screen.h"
#include "services/console/print.h"
#include "services/console/number_text.h"
#include "services/console/keyboard.h"
#include "services/device/ports.h"
#include "services/device/tone.h"
#include "services/ground/program_end.h"
#include "services/ground/run_time_error.h"
#include "tests/support/run_time_error.h"
#include "tests/support/station.h"
#include "tune/tune.h"

namespace lf::tune {
namespace {

constexpr std::uint16_t kDataPort = 0x378;
constexpr std::uint16_t kPicMask = 0x21;
constexpr std::uint16_t kTimer2 = 0x42;
constexpr std::uint8_t kIrq0Masked = 0x01;
constexpr std::uint64_t kTicksPerTone = 660;  // soundTone(f, 20): 20 clock ticks as fast ticks

using test::PortWrite;

std::string padded(const std::string& text) { return text + std::string(Screen::kColumns - text.size(), ' '); }

class TuneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A key pressed once simulated time reaches a given tick.
        station_.onWrite = [this](const PortWrite& w) {
            if (keyAtTick_ != 0 && w.tick >= keyAtTick_) {
                keyAtTick_ = 0;
                keyboard().push(Key::character('k'));
            }
        };
    }

    void configure(const std::string& answers) {
        keyboard().pushText(answers);
        askConfiguration(state_);
    }

    std::vector<PortWrite> writesTo(std::uint16_t address) const { return station_.writesTo(address); }

    // Start sequences of soundTone: the IRQ 0 mask set on port 21h. No stop
    // sequence runs while the hold loop keeps the queue filled.
    std::vector<std::uint64_t> toneRequestTicks(std::size_t from = 0) const {
        std::vector<std::uint64_t> out;
        for (std::size_t i = from; i < ports_.size(); ++i)
            if (ports_[i].address == kPicMask && (ports_[i].value & kIrq0Masked) != 0) out.push_back(ports_[i].tick);
        return out;
    }

    test::SimulatedStation station_;
    std::vector<PortWrite>& ports_ = station_.writes;
    ManualTicker* ticker_ = &station_.ticker();
    TuneState state_;
    std::uint64_t keyAtTick_ = 0;
};

// ---------------------------------------------------------------- search

struct SearchCase {
    const char* name;
    float ratioLow, ratioHigh, desiredHz;
    float divisionRatio, soundHz, actualHz, actualSoundHz;
    const char* actualText;       // as the result screen shows them
    const char* actualSoundText;
};

TEST(TuneSearch, BestRatioAndToneMatchTheKnownResults) {
    const SearchCase cases[] = {
        {"175000 computer", 128, 255, 175000, 132, 1325, 175000.094f, 1325.75842f, " 175000.1", " 1325.758"},
        {"160000 computer", 128, 255, 160000, 129, 1240, 160000.594f, 1240.31458f, " 160000.6", " 1240.315"},
        {"190000 computer", 128, 255, 190000, 150, 1266, 189997.203f, 1266.64819f, " 189997.2", " 1266.648"},
        // the timer's tone differs from the requested one by more than 1 Hz
        {"185300 computer", 128, 255, 185300, 148, 1251, 185300.094f, 1252.02795f, " 185300.1", " 1252.028"},
        // the product of clock and ratio stays extended until the division
        {"160057 computer", 128, 255, 160057, 132, 1212, 160061.094f, 1212.58398f, " 160061.1", " 1212.584"},
        {"223695 computer", 128, 255, 223695, 129, 1733, 223721.797f, 1734.2771f, " 223721.8", " 1734.277"},
        // the best tone is the one above the floor of desired / ratio
        {"170503 computer", 128, 255, 170503, 253, 674, 170551.0f, 674.114502f, " 170551", " 674.1145"},
        {"175000 fixed 132", 132, 132, 175000, 132, 1325, 175000.094f, 1325.75842f, " 175000.1", " 1325.758"},
        // 1326 and 1327 share timer divisor 899 and the error: the first stays
        {"175100 fixed 132", 132, 132, 175100, 132, 1326, 175194.797f, 1327.23315f, " 175194.8", " 1327.233"},
        // a fractional ratio is searched as typed
        {"175000 fixed 132.5", 132.5f, 132.5f, 175000, 132.5f, 1320, 175079.406f, 1321.354f, " 175079.4",
         " 1321.354"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TuneState s;
        s.ratioLow = c.ratioLow;
        s.ratioHigh = c.ratioHigh;
        s.desiredHz = c.desiredHz;
        tuneSearch(s);
        EXPECT_EQ(s.divisionRatio, c.divisionRatio);
        EXPECT_EQ(s.soundHz, c.soundHz);
        EXPECT_EQ(s.actualHz, c.actualHz);
        EXPECT_EQ(s.actualSoundHz, c.actualSoundHz);
        EXPECT_EQ(numberText(s.actualHz), c.actualText);
        EXPECT_EQ(numberText(s.actualSoundHz), c.actualSoundText);
    }
}

TEST(TuneSearch, ActualFrequencyIsTheSingleNearestTheTenth) {
    TuneState s;
    s.ratioLow = 128;
    s.ratioHigh = 255;
    s.desiredHz = 175000;
    tuneSearch(s);
    EXPECT_EQ(s.actualHz, 175000.09375f);
    EXPECT_EQ(s.bestError, 0.125f);  // the unrounded candidate was 175000.125
}

TEST(TuneSearch, NoQualifyingCandidateKeepsTheResultFields) {
    TuneState s;
    s.ratioLow = 10;
    s.ratioHigh = 10;
    s.desiredHz = 175000;
    tuneSearch(s);
    EXPECT_EQ(s.bestError, 200.0f);
    EXPECT_EQ(s.divisionRatio, 0.0f);
    EXPECT_EQ(s.soundHz, 0.0f);
    EXPECT_EQ(s.actualHz, 0.0f);
    EXPECT_EQ(s.actualSoundHz, 0.0f);

    s.ratioLow = s.ratioHigh = 132;
    tuneSearch(s);
    s.ratioLow = s.ratioHigh = 10;
    s.desiredHz = 160000;
    tuneSearch(s);
    EXPECT_EQ(s.divisionRatio, 132.0f);
    EXPECT_EQ(s.soundHz, 1325.0f);
    EXPECT_EQ(s.actualHz, 175000.09375f);
}

// Tones of 0 and timer divisors of 0 are skipped rather than divided by.
TEST(TuneSearch, DegenerateCandidatesAreSkippedWithoutError) {
    struct Case {
        const char* name;
        float ratioLow, ratioHigh, desiredHz;
        bool taken;
        float divisionRatio, soundHz;
    };
    const Case cases[] = {
        {"300 Hz: tone 0 for the ratios from 151", 128, 255, 300, true, 150, 2},
        {"ratio 0", 0, 0, 175000, false, 0, 0},
        {"ratio 0 and 0 Hz", 0, 0, 0, false, 0, 0},
        {"tone above the timer clock", 0.1f, 0.1f, 175000, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TuneState s;
        s.ratioLow = c.ratioLow;
        s.ratioHigh = c.ratioHigh;
        s.desiredHz = c.desiredHz;
        EXPECT_NO_THROW(tuneSearch(s));
        EXPECT_EQ(s.bestError < 200.0f, c.taken);
        EXPECT_EQ(s.divisionRatio, c.divisionRatio);
        EXPECT_EQ(s.soundHz, c.soundHz);
    }
}

TEST(TuneSearch, EndsWhenTheRatioCounterCannotAdvance) {
    TuneState s;
    s.ratioLow = 16777214;
    s.ratioHigh = 16777300;
    s.desiredHz = 175000;
    tuneSearch(s);  // would loop for ever at 2^24 + 1 == 2^24
    EXPECT_EQ(s.bestError, 200.0f);
}

// ---------------------------------------------------------------- dialogs

TEST_F(TuneTest, ConfigurationAnswersSetTheRatioRange) {
    struct Case {
        const char* answers;
        float ratioLow, ratioHigh;
    };
    const Case cases[] = {
        {"1\nR\n", 128, 255},
        {"3\nR\n", 128, 255},
        {"\nR\n", 128, 255},
        {"12\nR\n", 128, 255},  // a whole-answer comparison, not a prefix
        {"2\nR\n132\n", 132, 132},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers);
        TuneState s;
        keyboard().pushText(std::string(c.answers) + "Z");
        askConfiguration(s);
        EXPECT_EQ(s.ratioLow, c.ratioLow);
        EXPECT_EQ(s.ratioHigh, c.ratioHigh);
        EXPECT_EQ(pollKey(), "Z");  // nothing beyond the expected questions was read
        keyboard().flush();
    }
}

TEST_F(TuneTest, OnlyROrLowerCaseRSelectsTheFullRun) {
    struct Case {
        const char* run;
        float checkOnly;
    };
    const Case cases[] = {{"R", 0}, {"r", 0}, {"C", 1}, {"c", 1}, {"", 1}, {"x", 1}, {"RR", 1}, {"Run", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        TuneState s;
        keyboard().pushText(std::string("1\n") + c.run + "\n");
        askConfiguration(s);
        EXPECT_EQ(s.runChoice, c.run);
        EXPECT_EQ(s.checkOnly, c.checkOnly);
    }
}

TEST_F(TuneTest, OpeningScreenInConfigurationTwo) {
    configure("2\nc\n132\n");
    const char* rows[] = {
        "",
        "What synthesizer configuration are you using?",
        "",
        "  1 = Division ratio controlled by computer ",
        "  2 = Division ratio set manually ",
        "",
        "Enter the number corresponding to your choice  2",
        "",
        "You can check available frequencies without generating a speaker tone",
        "",
        "Enter R to run the full program or C to just check frequencies  c",
        "",
        "Enter the division ratio used in your hardware 132",
        "",
    };
    for (int row = 1; row <= 14; ++row) EXPECT_EQ(screen().rowText(row), padded(rows[row - 1])) << "row " << row;
    EXPECT_EQ(screen().cursorRow(), 14);  // the ratio prompt ends its line
    EXPECT_EQ(screen().cursorColumn(), 1);
    EXPECT_EQ(state_.hardwareRatio, 132.0f);
}

TEST_F(TuneTest, ADeviceNoticeTakesTheOpeningBlankLine) {
    const char* notice = "Serial keying: the ratio is not output; set the PLL by hand, use the fixed mode";
    portBus().setNotice(notice);
    configure("2\nc\n132\n");
    EXPECT_EQ(screen().rowText(1), padded(notice));
    EXPECT_EQ(screen().rowText(2), padded("What synthesizer configuration are you using?"));
    EXPECT_EQ(screen().rowText(14), padded(""));
}

TEST_F(TuneTest, OpeningScreenInConfigurationOneEndsOnTheAnswerLine) {
    configure("1\nR\n");
    EXPECT_EQ(screen().rowText(11), padded("Enter R to run the full program or C to just check frequencies  R"));
    EXPECT_EQ(screen().rowText(12), padded(""));
    EXPECT_EQ(screen().cursorRow(), 11);
    EXPECT_EQ(screen().cursorColumn(), 66);
}

TEST_F(TuneTest, RatioTheSearchCannotCountThroughIsAskedAgain) {
    configure("2\nR\n16777216\n-20000000\n16777215\n");
    EXPECT_EQ(state_.hardwareRatio, 16777215.0f);
    EXPECT_EQ(state_.ratioLow, 16777215.0f);
    EXPECT_EQ(state_.ratioHigh, 16777215.0f);
    const char* rows[] = {
        "Enter the division ratio used in your hardware 16777216",
        "",
        "Overflow",
        "Redo from start",
        "Enter the division ratio used in your hardware -20000000",
        "",
        "Overflow",
        "Redo from start",
        "Enter the division ratio used in your hardware 16777215",
        "",
    };
    for (int i = 0; i < 10; ++i) EXPECT_EQ(screen().rowText(13 + i), padded(rows[i])) << "row " << 13 + i;
}

// ---------------------------------------------------------------- result screen

TEST_F(TuneTest, ResultScreenColumnsFor175000) {
    state_.ratioLow = 128;
    state_.ratioHigh = 255;
    state_.desiredHz = 175000;
    tuneSearch(state_);
    showTuneResult(state_);

    const std::string line1 = screen().rowText(1);
    EXPECT_EQ(line1.substr(0, 19), "Desired Frequency =");
    EXPECT_EQ(line1.substr(19, 8), " 175000 ");
    EXPECT_EQ(line1.substr(27, 1), " ");
    EXPECT_EQ(line1.substr(28, 19), " Actual frequency =");
    EXPECT_EQ(line1.substr(47, 10), " 175000.1 ");
    EXPECT_EQ(line1.substr(57), std::string(23, ' '));

    const std::string line2 = screen().rowText(2);
    EXPECT_EQ(line2.substr(0, 10), "Divisor = ");
    EXPECT_EQ(line2.substr(10, 5), " 132 ");
    EXPECT_EQ(line2.substr(15, 13), std::string(13, ' '));
    EXPECT_EQ(line2.substr(28, 8), " Sound =");
    EXPECT_EQ(line2.substr(36, 6), " 1325 ");
    EXPECT_EQ(line2.substr(42, 14), std::string(14, ' '));
    EXPECT_EQ(line2.substr(56, 14), "Actual sound =");
    EXPECT_EQ(line2.substr(70, 10), " 1325.758 ");  // fills the row to column 79

    EXPECT_EQ(screen().rowText(3), padded(""));  // a full row ends without an extra empty row
    EXPECT_EQ(screen().rowText(4), padded("Press any key to change frequency"));
    EXPECT_EQ(screen().cursorRow(), 5);
}

TEST_F(TuneTest, FractionalRatioShownAsTypedAndRoundedOnlyForThePort) {
    configure("2\nR\n132.5\n");
    keyboard().pushText("175000\nk");
    tuneCycleOnce(state_);
    EXPECT_EQ(screen().rowText(2).substr(0, 17), "Divisor =  132.5 ");
    const auto data = writesTo(kDataPort);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].value, 132);  // 132.5 rounds to even
    EXPECT_EQ(state_.divisionRatio, 132.5f);
}

// ---------------------------------------------------------------- hold

TEST_F(TuneTest, FullRunWritesTheRatioOnceThenRepeatsTheTone) {
    configure("1\nR\n");
    keyboard().pushText("175000\n");
    keyAtTick_ = 3000;
    tuneCycleOnce(state_);
    EXPECT_EQ(state_.keyText, "k");

    ASSERT_FALSE(ports_.empty());
    EXPECT_EQ(ports_.front().address, kDataPort);  // before anything of the tone
    EXPECT_EQ(ports_.front().value, 132);
    EXPECT_EQ(writesTo(kDataPort).size(), 1u);

    // Two tones queue at once; from then on each request returns when the
    // sounding tone has one tick left. The key at tick 3000 is seen after
    // the request that returns at tick 3300.
    const std::vector<std::uint64_t> expected = {0, 0, 660, 1320, 1980, 2640, 3300};
    EXPECT_EQ(toneRequestTicks(), expected);

    // Each tone loads divisor 900 (0384h) as the previous one ends: no gap.
    const auto loads = writesTo(kTimer2);
    ASSERT_GE(loads.size(), 10u);
    for (std::size_t i = 0; i + 1 < loads.size(); i += 2) {
        EXPECT_EQ(loads[i].value, 0x84);
        EXPECT_EQ(loads[i + 1].value, 0x03);
        if (i >= 2) {
            EXPECT_EQ(loads[i].tick - loads[i - 2].tick, kTicksPerTone);
        }
    }
    EXPECT_TRUE(toneDriver().playing());  // the queued tones go on after the key
    EXPECT_EQ(toneDriver().pendingTones(), 2);

    // The next cycle writes its own ratio once, before its first tone request.
    const std::size_t secondCycle = ports_.size();
    keyboard().pushText("160000\n");
    keyAtTick_ = ticker_->elapsed() + 1;
    tuneCycleOnce(state_);
    ASSERT_LT(secondCycle, ports_.size());
    std::vector<PortWrite> second(ports_.begin() + static_cast<std::ptrdiff_t>(secondCycle), ports_.end());
    std::size_t dataWrites = 0, firstData = second.size(), firstRequest = second.size();
    for (std::size_t i = 0; i < second.size(); ++i) {
        if (second[i].address == kDataPort) {
            ++dataWrites;
            firstData = std::min(firstData, i);
            EXPECT_EQ(second[i].value, 129);
        }
        if (second[i].address == kPicMask && (second[i].value & kIrq0Masked) != 0)
            firstRequest = std::min(firstRequest, i);
    }
    EXPECT_EQ(dataWrites, 1u);
    EXPECT_LT(firstData, firstRequest);
}

TEST_F(TuneTest, NoCandidateInTheFirstCycleOutputsZeros) {
    configure("2\nR\n10\n");
    keyboard().pushText("175000\nk");
    tuneCycleOnce(state_);
    ticker_->tick();  // the first fast tick loads the queued tone
    EXPECT_EQ(screen().rowText(1).substr(47, 3), " 0 ");
    EXPECT_EQ(screen().rowText(2).substr(0, 13), "Divisor =  0 ");
    const auto data = writesTo(kDataPort);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].value, 0);
    // Tone 0 is the inaudible square wave: channel 2 count 18.
    const auto loads = writesTo(kTimer2);
    ASSERT_GE(loads.size(), 2u);
    EXPECT_EQ(loads[0].value, 18);
    EXPECT_EQ(loads[1].value, 0);
}

// 5090912 Hz is nearly ratio 128 times the timer clock over 30 (Sound 39771,
// the first of the tones with that divisor): a tone above the 16-bit range
// of the tone generator's frequency.
constexpr const char* kToneTooHighHz = "5090912";

TEST_F(TuneTest, CheckOnlyTouchesNoPortAndStartsNoTone) {
    configure("1\nC\n");
    // Check-only converts nothing and so is not affected by a tone the full
    // run refuses.
    for (const std::string answer : {"175000", kToneTooHighHz}) {
        SCOPED_TRACE(answer);
        keyboard().pushText(answer + "\nk");
        EXPECT_NO_THROW(tuneCycleOnce(state_));
        EXPECT_EQ(state_.keyText, "k");
    }
    EXPECT_EQ(state_.soundHz, 39771.0f);
    EXPECT_TRUE(ports_.empty());
    EXPECT_FALSE(toneDriver().playing());
    EXPECT_EQ(ticker_->starts(), 0);
}

TEST_F(TuneTest, FullRunReportsAToneTheTimerCannotMake) {
    configure("1\nR\n");
    keyboard().pushText(std::string(kToneTooHighHz) + "\nk");
    EXPECT_RUN_TIME_ERROR(tuneCycleOnce(state_), RunTimeError::Overflow) << "Sound above 32767";
    EXPECT_EQ(state_.soundHz, 39771.0f);
}

// A frequency whose tones would lie below the lowest the timer sounds (37 Hz)
// gives results that cannot exist (0 Hz: Actual frequency -128, Sound -1), or
// in the full run a tone the tone generator refuses: it is asked again, the
// lowest frequency shown on the question's empty row. The bound is 38 times
// the highest ratio tried: every tone tried is then 37 Hz or more.
TEST_F(TuneTest, FrequenciesBelowTheLowestToneAreAskedAgainWithTheLowestFrequency) {
    const struct {
        const char* configuration;
        const char* typed;
        bool refused;
        const char* lowest;  // the number as the refusal shows it
    } cases[] = {
        {"1\nR\n", "", true, " 9690 "},
        {"1\nR\n", "0", true, " 9690 "},
        {"1\nR\n", "-1", true, " 9690 "},
        {"1\nR\n", "-175000", true, " 9690 "},
        {"1\nR\n", "300", true, " 9690 "},   // tone 0 for the ratios from 151
        {"1\nR\n", "1000", true, " 9690 "},  // Sound 5
        {"1\nR\n", "9689", true, " 9690 "},  // tone 36 at ratio 255
        {"1\nR\n", "9690", false, ""},
        {"1\nC\n", "1000", true, " 9690 "},  // check-only too: its results would not exist either
        {"2\nR\n132\n", "5015", true, " 5016 "},
        {"2\nR\n132\n", "5016", false, ""},
        {"2\nR\n132.5\n", "5034", true, " 5035 "},
        {"2\nR\n0\n", "0", false, ""},  // ratio 0 sets no bound: its search offers nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.configuration) + " / \"" + c.typed + "\"");
        TuneState state;
        keyboard().flush();
        keyboard().pushText(c.configuration);
        askConfiguration(state);
        keyboard().pushText(std::string(c.typed) + "\n175000\n");
        askFrequency(state);
        if (c.refused) {
            EXPECT_EQ(state.desiredHz, 175000.0f);
            EXPECT_EQ(screen().rowText(1),
                      padded(std::string("Frequency must be at least") + c.lowest +
                             "Hz (the timer makes no tone below 37 Hz)"));
            EXPECT_EQ(screen().rowText(2), padded("Enter the desired frequency in Hz  175000"));
        } else {
            EXPECT_EQ(screen().rowText(1), padded(""));
            EXPECT_EQ(screen().rowText(2), padded(std::string("Enter the desired frequency in Hz  ") + c.typed));
            EXPECT_EQ(state.desiredHz, std::stof(c.typed)) << "asked once";
        }
    }
    keyboard().flush();
}

// ---------------------------------------------------------------- whole program

TEST_F(TuneTest, CyclesUntilBreakAndTheKeyIsNotPartOfTheNextAnswer) {
    keyboard().pushText("1\nc\n175000\nk160000\nq");
    keyboard().push(Key::character(3));  // Ctrl-C at the third frequency question
    EXPECT_THROW(runTune(state_), ProgramEnd);
    EXPECT_EQ(state_.desiredHz, 160000.0f);
    EXPECT_EQ(state_.divisionRatio, 129.0f);
    EXPECT_EQ(state_.keyText, "q");
    EXPECT_EQ(state_.dataPort, 888.0f);
    EXPECT_EQ(screen().rowText(1), padded(""));
    EXPECT_EQ(screen().rowText(2).substr(0, 35), "Enter the desired frequency in Hz  ");
}

}  // namespace
}  // namespace lf::tune
