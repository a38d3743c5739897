// The command poll, the settings dialogs and keyboard-send mode, driven by
// typed keys and checked on the screen, the state and the port writes.
#include <ostream>
#include <string>
#include <vector>

#include "tests/beacon/command_fixture.h"

#include "services/console/keyboard.h"
#include "services/console/screen.h"
#include "services/device/clock.h"
#include "services/device/ports.h"
#include "services/ground/numeric.h"
#include "services/ground/program_end.h"

namespace lf::beacon::test {
namespace {

using CommandsTest = CommandFixture;

using Rows = std::vector<std::string>;

// These two are decimal 888 and 890 in the port table, where the state's addresses are compared as
// numbers.
constexpr std::uint16_t kDataPort = 0x378;
constexpr std::uint16_t kControlPort = 0x37A;
constexpr std::uint8_t kSpeakerGateAndData = 0x03;  // port 61h bits 0 and 1

// ---------------------------------------------------------------- the poll

struct PollCase {
    // The first character picks the command and the rest answers its dialog, '\n' being Enter; an
    // empty string polls with no key waiting.
    const char* keys;
    CommandOutcome outcome;
};

// GoogleTest finds this by argument type when it names a failing case. Going through std::string
// gives quoted text with control characters escaped, so Enter and Escape stay readable in the
// output.
void PrintTo(const PollCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.keys)); }

// A table needs a fixture class of its own, because GoogleTest does not let TEST_F and TEST_P
// share one suite name.
class PollTable : public CommandFixture, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollTable, EachKeyRunsItsDialogToTheEnd) {
    // Only the R cases name this file, but it is written for every case so that the test body
    // needs no branch.
    writeFile("M.TXT", "\"TEXT\"\r\n");
    EXPECT_EQ(command(GetParam().keys), GetParam().outcome);
    EXPECT_TRUE(allKeysUsed()) << "the dialog left typed keys unread";
}

// Every command in both cases, each answered on its shortest road.
INSTANTIATE_TEST_SUITE_P(Commands, PollTable,
                         ::testing::Values(PollCase{"", CommandOutcome::Continue},
                                           PollCase{"x", CommandOutcome::Continue},
                                           PollCase{"\x03", CommandOutcome::Continue},  // Ctrl-C
                                           PollCase{"C13\n", CommandOutcome::Continue},
                                           PollCase{"c13\n", CommandOutcome::Continue},
                                           PollCase{"D1\n", CommandOutcome::RestartWithConfiguration},
                                           PollCase{"d1\n", CommandOutcome::RestartWithConfiguration},
                                           PollCase{"Qn\n", CommandOutcome::AbandonText},
                                           PollCase{"qn\n", CommandOutcome::AbandonText},
                                           PollCase{"Nhi\nn\n", CommandOutcome::RestartCycle},
                                           PollCase{"nhi\nn\n", CommandOutcome::RestartCycle},
                                           PollCase{"RM.TXT\n", CommandOutcome::RestartCycle},
                                           PollCase{"rM.TXT\n", CommandOutcome::RestartCycle},
                                           PollCase{"K\x1b", CommandOutcome::RestartText},
                                           PollCase{"k\x1b", CommandOutcome::RestartText},
                                           PollCase{"Wn\n", CommandOutcome::AbandonText},
                                           PollCase{"wn\n", CommandOutcome::AbandonText},
                                           PollCase{"Pn\n", CommandOutcome::AbandonText},
                                           PollCase{"pn\n", CommandOutcome::AbandonText},
                                           PollCase{"F175000\n", CommandOutcome::RestartWithConfiguration},
                                           PollCase{"f175000\n", CommandOutcome::RestartWithConfiguration},
                                           PollCase{"Iid\nn\n", CommandOutcome::RestartCycle},
                                           PollCase{"iid\nn\n", CommandOutcome::RestartCycle},
                                           PollCase{"Sn\n", CommandOutcome::Continue},
                                           PollCase{"sn\n", CommandOutcome::Continue}));

// 67 and 68 are also the ASCII codes of C and D, so a poll that looked at the code without the
// extended mark would open the speed or the PLL dialog. Two polls are made because there are two
// keys.
TEST_F(CommandsTest, ExtendedKeyIsNoCommandEvenWhenItsScanCodeIsALetter) {
    keyboard().push(Key::extended(67));  // F9 arrives as 0 and 67, "C"
    keyboard().push(Key::extended(68));  // F10: 0 and 68, "D"
    EXPECT_EQ(pollCommand(state), CommandOutcome::Continue);
    EXPECT_EQ(pollCommand(state), CommandOutcome::Continue);
    EXPECT_TRUE(allKeysUsed());
    EXPECT_TRUE(screenRows().empty()) << "a dialog ran";
    // 13 is the speed the fixture starts with, so the speed dialog has changed nothing.
    EXPECT_EQ(state.wpm, 13);
}

// ---------------------------------------------------------------- speed

struct SpeedCase {
    const char* keys;
    float wpm;
    // The whole screen after the dialog, without trailing blanks, which is why an empty answer
    // leaves the prompt ending in "WPM".
    Rows rows;
};

void PrintTo(const SpeedCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.keys)); }

class SpeedTable : public CommandFixture, public ::testing::WithParamInterface<SpeedCase> {};

// A speed outside 0.01 to 100 WPM is asked again, with a line naming the
// range: the timing never divides by zero, never keys without delays (below
// 0, or far above any Morse) and never waits for ever (far below QRSS).
TEST_P(SpeedTable, AsksUntilTheSpeedIsInTheRange) {
    EXPECT_EQ(command(GetParam().keys), CommandOutcome::Continue);
    EXPECT_TRUE(allKeysUsed());
    EXPECT_EQ(state.wpm, GetParam().wpm);
    // The expected count is worked out again from the accepted speed and the loop time in the
    // state. SetUp had set dotLoops to 1, so a dialog that stored the speed without recomputing
    // the timing would fail here. Ext is applied before the multiplication so that the product is
    // formed in that type.
    EXPECT_EQ(state.timing.dotLoops, floorOf(divide(12, Ext(GetParam().wpm) * state.timing.loopSeconds)));
    EXPECT_EQ(screenRows(), GetParam().rows);
}

const char* const kRangeLine = "The code speed must be from 0.01 to 100 WPM";

// A refused answer does not clear the screen: it adds the range line, an empty row and a new
// prompt, so the expected rows grow by three with each refusal. An empty answer is refused as
// well. 100.01 and .0099 lie just outside the bounds, and the last answer in each case is in range
// so that the dialog ends.
INSTANTIATE_TEST_SUITE_P(
    Speeds, SpeedTable,
    ::testing::Values(SpeedCase{"C20\n", 20, {"", "Enter code speed, WPM 20"}},
                      SpeedCase{"C0\n20\n", 20, {"", "Enter code speed, WPM 0", kRangeLine, "", "Enter code speed, WPM 20"}},
                      SpeedCase{"C-5\n\n7.5\n",
                                7.5f,
                                {"", "Enter code speed, WPM -5", kRangeLine, "", "Enter code speed, WPM", kRangeLine,
                                 "", "Enter code speed, WPM 7.5"}},
                      // The bounds themselves are taken.
                      SpeedCase{"C100\n", 100, {"", "Enter code speed, WPM 100"}},
                      SpeedCase{"C.01\n", 0.01f, {"", "Enter code speed, WPM .01"}},
                      SpeedCase{"C100.01\n1E30\n13\n",
                                13,
                                {"", "Enter code speed, WPM 100.01", kRangeLine, "", "Enter code speed, WPM 1E30",
                                 kRangeLine, "", "Enter code speed, WPM 13"}},
                      SpeedCase{"C.0099\n1E-6\n.5\n",
                                0.5f,
                                {"", "Enter code speed, WPM .0099", kRangeLine, "", "Enter code speed, WPM 1E-6",
                                 kRangeLine, "", "Enter code speed, WPM .5"}}));

// The 0 is refused first, so this also shows that the loops come from the accepted answer. The
// number is fixed here, while the table above derives it from the state.
TEST_F(CommandsTest, SpeedOfTwentyGivesItsDotLoops) {
    command("C0\n20\n");
    EXPECT_EQ(state.timing.dotLoops, 60);  // floor(12 / (20 x 0.01))
}

// ---------------------------------------------------------------- PLL

const Rows kPllMenu = {"",
                       "What phase-locked loop configuration are you using?",
                       "",
                       "  1 = Division ratio controlled by computer",
                       "  2 = Division ratio set by external hardware",
                       ""};

// Takes the first list by value, so the shared menu constants are extended in a copy and stay
// unchanged.
Rows withRows(Rows rows, const Rows& more) {
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

// Builds the same form as ScreenHistory::text, so the result can be compared with an entry of
// screensBeforeClear. That function strips trailing blanks and drops empty rows at the end, so the
// rows passed here must have neither.
std::string joined(const Rows& rows) {
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) text += (i ? "\n" : "") + rows[i];
    return text;
}

TEST_F(CommandsTest, PllRefusesOtherAnswersThenTakesTheProgrammableRatio) {
    state.pllMode = 1;
    // Starts from a fixed ratio of 140, which differs from every value expected below, so each
    // check proves that the dialog or the search wrote the field.
    state.ratioLow = state.ratioHigh = state.divisionRatio = 140;
    EXPECT_EQ(command("D3\n1\n"), CommandOutcome::RestartWithConfiguration);
    EXPECT_TRUE(allKeysUsed());
    // The first entry is the screen as it stood when the dialog opened and cleared it; the second
    // is the menu with the refused answer, cleared before the menu is shown again.
    ASSERT_EQ(history.screensBeforeClear.size(), 2u);
    EXPECT_EQ(history.screensBeforeClear[1],
              joined(withRows(kPllMenu, {"Enter the number corresponding to your choice  3",
                                         "Input must be either 1 or 2"})));
    EXPECT_EQ(screenRows(), withRows(kPllMenu, {"Enter the number corresponding to your choice  1"}));
    // Mode 0 is the programmable ratio: the search may use any ratio from 128 to 255, where a
    // fixed ratio sets both limits to the same number.
    EXPECT_EQ(state.pllMode, 0);
    EXPECT_EQ(state.ratioLow, 128);
    EXPECT_EQ(state.ratioHigh, 255);
    EXPECT_EQ(state.divisionRatio, 132);
    EXPECT_EQ(state.soundHz, 1325);
    // The list holds every value written to the data port, so this also requires that the ratio is
    // put out exactly once, and not for the refused answer.
    EXPECT_EQ(station.valuesAt(kDataPort), std::vector<std::uint8_t>{132});
}

TEST_F(CommandsTest, PllFixedRatioFromTheHardware) {
    // With a programmable ratio the search picks 129 for 160000 Hz, as the frequency question test
    // shows. Ending with 132 therefore proves that the fixed ratio was kept.
    state.desiredHz = 160000;
    EXPECT_EQ(command("D2\n132\n"), CommandOutcome::RestartWithConfiguration);
    EXPECT_TRUE(allKeysUsed());
    EXPECT_EQ(screenRows(), withRows(kPllMenu, {"Enter the number corresponding to your choice  2",
                                                "Enter the division ratio used in your hardware 132"}));
    EXPECT_EQ(state.pllMode, 1);
    EXPECT_EQ(state.ratioLow, 132);
    EXPECT_EQ(state.ratioHigh, 132);
    EXPECT_EQ(state.divisionRatio, 132);  // the search could use no other ratio
    // The ratio is written to the data port in this mode too, although the hardware sets it.
    EXPECT_EQ(station.valuesAt(kDataPort), std::vector<std::uint8_t>{132});
}

// ---------------------------------------------------------------- frequency

const char* const kBandQuestion = "is out of the LowFER band -- proceed anyway? (Y for yes)";

struct FrequencyCase {
    const char* keys;
    float desiredHz;
    // Counts over all screens of the dialog, since a declined question is cleared away before the
    // next prompt.
    int questions;  // confirmation questions shown
};

void PrintTo(const FrequencyCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.keys)); }

class FrequencyTable : public CommandFixture, public ::testing::WithParamInterface<FrequencyCase> {};

// The band is open at both ends: 160000 and 190000 bring the question, 160001 and 189999 do not.
// Only a single Y or y accepts; "yes", "n" and an empty answer all lead back to the frequency
// prompt.
TEST_P(FrequencyTable, OutsideTheOpenBandAsksForConfirmation) {
    EXPECT_EQ(command(GetParam().keys), CommandOutcome::RestartWithConfiguration);
    EXPECT_TRUE(allKeysUsed());
    EXPECT_EQ(state.desiredHz, GetParam().desiredHz);
    int questions = 0;
    // The history holds only screens that were cleared, so the one still showing is added to the
    // copy. Without it the question of an accepted frequency would be missed.
    std::vector<std::string> screens = history.screensBeforeClear;
    screens.push_back(screen().dump());
    for (const auto& s : screens) {
        // Each search starts one character behind the last match, so several questions on one
        // screen would each be counted.
        for (std::size_t at = s.find(kBandQuestion); at != std::string::npos; at = s.find(kBandQuestion, at + 1)) {
            ++questions;
        }
    }
    EXPECT_EQ(questions, GetParam().questions);
    // The search ran for the accepted frequency and put its ratio out.
    ASSERT_FALSE(station.valuesAt(kDataPort).empty());
    // Only the last write matters here. The state keeps the ratio as a floating-point number, so
    // it is rounded before it is compared with the byte on the port.
    EXPECT_EQ(station.valuesAt(kDataPort).back(), roundToInteger(state.divisionRatio));
    // Together the two comparisons hold the error strictly within 100 Hz on either side. An exact
    // match cannot be asked for, since the tone and the ratio come in steps.
    EXPECT_LT(Ext(state.actualHz) - state.desiredHz, 100);
    EXPECT_GT(Ext(state.actualHz) - state.desiredHz, -100);
}

// In the last case the empty answer declines 190000 and Y accepts 160000, which makes two
// questions. The cases answered "yes" and "n" show one, because 175000 needs none.
INSTANTIATE_TEST_SUITE_P(Frequencies, FrequencyTable,
                         ::testing::Values(FrequencyCase{"F175000\n", 175000, 0},
                                           FrequencyCase{"F160001\n", 160001, 0},
                                           FrequencyCase{"F189999\n", 189999, 0},
                                           FrequencyCase{"F160000\nY\n", 160000, 1},
                                           FrequencyCase{"F190000\ny\n", 190000, 1},
                                           FrequencyCase{"F160000\nyes\n175000\n", 175000, 1},
                                           FrequencyCase{"F190000\nn\n175000\n", 175000, 1},
                                           FrequencyCase{"F190000\n\n160000\nY\n", 160000, 2}));

TEST_F(CommandsTest, FrequencyQuestionLineShowsTheNumberWithItsBlanks) {
    EXPECT_EQ(command("F160000\nY\n"), CommandOutcome::RestartWithConfiguration);
    // The number is printed with one blank on each side, so kBandQuestion follows it without a
    // blank of its own.
    EXPECT_EQ(screenRows(), (Rows{"", "Enter the desired frequency in Hz  160000",
                                  std::string(" 160000 ") + kBandQuestion, "Y"}));
    EXPECT_EQ(state.divisionRatio, 129);
    // 160000 / 129 is 1240.3, of which the whole part is sounded.
    EXPECT_EQ(state.soundHz, 1240);
}

TEST_F(CommandsTest, FrequencyDeclinedIsAskedAgainOnAClearedScreen) {
    EXPECT_EQ(command("F190000\nn\n175000\n"), CommandOutcome::RestartWithConfiguration);
    // Entry 0 is the screen found on opening, entry 1 the declined question. A third would mean
    // that the accepted frequency had cleared the screen once more.
    ASSERT_EQ(history.screensBeforeClear.size(), 2u);
    EXPECT_EQ(history.screensBeforeClear[1], joined({"", "Enter the desired frequency in Hz  190000",
                                                     std::string(" 190000 ") + kBandQuestion, "n"}));
    EXPECT_EQ(screenRows(), (Rows{"", "Enter the desired frequency in Hz  175000"}));
}

// A frequency whose tones would lie below the lowest the timer sounds (37 Hz)
// would end the beacon at the tone's start ("Illegal function call"; 0 Hz
// gives tone -1): it is asked again before the band question, the lowest
// frequency, 38 times the highest ratio, on the dialog's empty row.
TEST_F(CommandsTest, FrequenciesBelowTheLowestToneAreAskedAgain) {
    const struct {
        const char* keys;
        float fixedRatio;  // 0: programmable, 128 to 255
        // The limit with the blanks it is printed with, or null when the first answer is accepted.
        // It is 38 x 255 = 9690 for the programmable ratio and 38 x 132 = 5016 for the fixed one.
        const char* lowest;
        float desiredHz;
        int bandQuestions;
    } cases[] = {
        {"F\n175000\n", 0, " 9690 ", 175000, 0},
        {"F0\n175000\n", 0, " 9690 ", 175000, 0},
        {"F-175000\n175000\n", 0, " 9690 ", 175000, 0},
        {"F1000\n175000\n", 0, " 9690 ", 175000, 0},
        {"F9689\n175000\n", 0, " 9690 ", 175000, 0},
        {"F9690\nY\n", 0, nullptr, 9690, 1},
        {"F5015\n175000\n", 132, " 5016 ", 175000, 0},
        {"F5016\nY\n", 132, nullptr, 5016, 1},
    };
    // All cases run in one test body, so SetUp does not come between them. The mode, both ratio
    // limits and the history are therefore set anew each time, which keeps a case independent of
    // the one before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        if (c.fixedRatio != 0) {
            state.pllMode = 1;
            state.ratioLow = state.ratioHigh = c.fixedRatio;
        } else {
            state.pllMode = 0;
            state.ratioLow = 128;
            state.ratioHigh = 255;
        }
        history.screensBeforeClear.clear();
        EXPECT_EQ(command(c.keys), CommandOutcome::RestartWithConfiguration);
        EXPECT_TRUE(allKeysUsed());
        EXPECT_EQ(state.desiredHz, c.desiredHz);
        EXPECT_GE(state.soundHz, 37);
        const std::string rangeLine =
            c.lowest ? std::string("Frequency must be at least") + c.lowest + "Hz (the timer makes no tone below 37 Hz)" : "";
        // The message takes the place of the empty first row instead of adding one, so an accepted
        // frequency leaves that row empty and the rows below do not move.
        EXPECT_EQ(screenRows().front(), rangeLine);
        // The skipped entry matters: "F5015" runs after "F9690", whose last screen still shows its
        // band question. That screen becomes the first entry of the new case and would be counted
        // as one question where none is expected.
        int questions = 0;
        // The dialog's screens: the first one cleared is the one before it.
        std::vector<std::string> screens(history.screensBeforeClear.begin() + 1, history.screensBeforeClear.end());
        screens.push_back(screen().dump());
        for (const auto& s : screens)
            for (std::size_t at = s.find(kBandQuestion); at != std::string::npos; at = s.find(kBandQuestion, at + 1))
                ++questions;
        EXPECT_EQ(questions, c.bandQuestions);
    }
}

// ---------------------------------------------------------------- port

struct PortCase {
    // The keys start with P and the answer to whether the port is to be changed; the menu choice
    // and the user-defined values follow only after Y or y.
    const char* keys;
    CommandOutcome outcome;
    float dataPort;
    float controlPort;
    std::int16_t keyDown;
    std::int16_t keyUp;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.keys)); }

class PortTable : public CommandFixture, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortTable, SetsThePortsAndKeyValues) {
    // The starting values occur in no case that changes the port, so a declined change can be told
    // from one that sets all four fields.
    state.dataPort = 1;
    state.controlPort = 2;
    state.keyDownValue = 7;
    state.keyUpValue = 3;
    const PortCase& c = GetParam();
    EXPECT_EQ(command(c.keys), c.outcome);
    EXPECT_TRUE(allKeysUsed());
    EXPECT_EQ(state.dataPort, c.dataPort);
    EXPECT_EQ(state.controlPort, c.controlPort);
    EXPECT_EQ(state.keyDownValue, c.keyDown);
    EXPECT_EQ(state.keyUpValue, c.keyUp);
    // The ratio goes to the new data register at the next search, not here.
    EXPECT_TRUE(station.writes.empty());
}

// Addresses are read as hexadecimal: 378 is 888 and 27a is 634. "0378H" gives 55, which is hex
// 037, its first three characters, and an empty address gives 0. The LPT choices set the key
// values 5 and 0 themselves. A menu answer other than 1 to 3 is asked again, and so is a line with
// only one key value, which is why "5" is followed by "5, 0".
INSTANTIATE_TEST_SUITE_P(
    Choices, PortTable,
    ::testing::Values(PortCase{"Pn\n", CommandOutcome::AbandonText, 1, 2, 7, 3},
                      PortCase{"Pyes\n", CommandOutcome::AbandonText, 1, 2, 7, 3},
                      PortCase{"P\n", CommandOutcome::AbandonText, 1, 2, 7, 3},
                      PortCase{"PY\n1\n", CommandOutcome::Continue, 888, 890, 5, 0},
                      PortCase{"Py\n2\n", CommandOutcome::Continue, 632, 634, 5, 0},
                      PortCase{"PY\n4\n2\n", CommandOutcome::Continue, 632, 634, 5, 0},
                      PortCase{"PY\n0\n\n1\n", CommandOutcome::Continue, 888, 890, 5, 0},
                      PortCase{"PY\n3\n378\n37A\n5, 0\n", CommandOutcome::Continue, 888, 890, 5, 0},
                      PortCase{"PY\n3\n0378H\n37A\n5, 0\n", CommandOutcome::Continue, 55, 890, 5, 0},
                      PortCase{"PY\n3\n278\n27a\n9, 1\n", CommandOutcome::Continue, 632, 634, 9, 1},
                      PortCase{"PY\n3\n3\n\n5, 0\n", CommandOutcome::Continue, 3, 0, 5, 0},
                      PortCase{"PY\n3\n378\n37A\n5\n5, 0\n", CommandOutcome::Continue, 888, 890, 5, 0}));

// The second row includes the typed capital Y, so this list fits only dialogs opened with "PY".
const Rows kPortMenu = {"",
                        "Change output port (Y for yes)? Y",
                        "",
                        "Select one of the port address options listed below:",
                        "",
                        "1 = LPT1(0378H); 2 = LPT2(0278H); 3 = User defined",
                        ""};

TEST_F(CommandsTest, PortRefusedChoiceRepeatsTheOptions) {
    EXPECT_EQ(command("PY\n4\n2\n"), CommandOutcome::Continue);
    // The message does not fit behind the typed answer, so it takes its own row.
    const Rows expected = withRows(kPortMenu, {"Enter the number corresponding to your choice  4",
                                               "Input must be a number from 1 to 3", "",
                                               "1 = LPT1(0378H); 2 = LPT2(0278H); 3 = User defined", "",
                                               "Enter the number corresponding to your choice  2",
                                               "CURRENT CONFIGURATION:"});
    // Compares only as far as the heading, because the configuration listed under it is not part
    // of this dialog and would tie the test to its layout.
    EXPECT_EQ(firstRows(expected.size()), expected);
    EXPECT_NE(screen().dump().find("0278H"), std::string::npos);
}

TEST_F(CommandsTest, PortUserDefinedDialog) {
    EXPECT_EQ(command("PY\n3\n378\n37A\n5, 0\n"), CommandOutcome::Continue);
    // Each address is typed on a row of its own below its prompt, unlike the menu choice, which
    // stands behind the question.
    const Rows expected = withRows(
        kPortMenu, {"Enter the number corresponding to your choice  3",
                    "Enter address of the port's DATA REGISTER", "378", "",
                    "Enter address of the port's CONTROL REGISTER as a 3-digit hexadecimal number", "37A",
                    "Enter keydown and keyup variables on the same line, separated by commas",
                    "Suggested values  5, 0 for LPT ports", "5, 0", "", "CURRENT CONFIGURATION:"});
    EXPECT_EQ(firstRows(expected.size()), expected);
}

// ---------------------------------------------------------------- quit

struct QuitCase {
    // Placed between the Q and the Enter, exactly as typed, blanks included.
    const char* answer;
    bool quits;
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.answer)); }

class QuitTable : public CommandFixture, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitTable, OnlyYesQuitsAndStopsTheTone) {
    soundTone(1325, 2000);
    // The tone must be sounding beforehand. Otherwise the check for silence after quitting would
    // pass even if quitting did not touch the speaker.
    ASSERT_TRUE(toneDriver().playing());
    const std::string keys = std::string("Q") + GetParam().answer + "\n";
    if (GetParam().quits) {
        // Quitting leaves the poll by throwing ProgramEnd, so the line after the call is reached
        // only when the program went on. The kind is checked too, because the same type can carry
        // other ways of ending.
        try {
            command(keys);
            ADD_FAILURE() << "the program did not end";
        } catch (const ProgramEnd& end) {
            EXPECT_EQ(end.kind, EndKind::Orderly);
        }
        EXPECT_FALSE(toneDriver().playing());
        // Bit 0 gates timer channel 2 and bit 1 passes its output to the speaker. Both must be
        // clear, so the port itself is checked besides the driver's own flag.
        EXPECT_EQ(pc->speakerPort() & kSpeakerGateAndData, 0);
    } else {
        EXPECT_EQ(command(keys), CommandOutcome::AbandonText);
        // A declined quit must leave a running tone alone.
        EXPECT_TRUE(toneDriver().playing());
        std::string question = std::string("Quit and exit to DOS? (Y for yes)? ") + GetParam().answer;
        // With an empty answer the text would end in the blank behind the question mark, which the
        // screen rows do not keep.
        question.erase(question.find_last_not_of(' ') + 1);
        EXPECT_EQ(screenRows(), (Rows{"", question}));
    }
    EXPECT_TRUE(allKeysUsed());
}

// Blanks around the answer are ignored, so " Y " quits, but a longer word does not, even when it
// starts with y.
INSTANTIATE_TEST_SUITE_P(Answers, QuitTable,
                         ::testing::Values(QuitCase{"yes", false}, QuitCase{"n", false}, QuitCase{"N", false},
                                           QuitCase{"", false}, QuitCase{"Y", true}, QuitCase{"y", true},
                                           QuitCase{" Y ", true}));

// ---------------------------------------------------------------- keyboard send

struct SendCase {
    const char* typed;
    // The values written to the control port, in order. Each dot or dash gives key down and key
    // up, 5 and 0, and the end of a character writes key up once more. E, one dot, is 5 0 0; Q,
    // with four elements, is four pairs and a final 0. Dots and dashes look alike here, since they
    // differ only in how long the key is down.
    std::vector<std::uint8_t> controlWrites;
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.typed)); }

class KeyboardSendTable : public CommandFixture, public ::testing::WithParamInterface<SendCase> {};

TEST_P(KeyboardSendTable, SendsEveryKeyUntilEscape) {
    state.toneRefreshTime = timerSeconds();  // no tone restart in the way
    // All keys are queued before the single poll: K enters the mode, and the poll returns only
    // after Escape has ended it.
    keyboard().pushText(std::string("K") + GetParam().typed + "\x1b");
    EXPECT_EQ(pollCommand(state), CommandOutcome::RestartText);
    EXPECT_TRUE(allKeysUsed());
    EXPECT_EQ(state.keyboardMode, 0);
    EXPECT_EQ(station.valuesAt(kControlPort), GetParam().controlWrites);
    Rows expected = {"", "Keyboard mode -- Press escape to return to main program"};
    // Typed characters are echoed on one row under the heading. With nothing typed there is no
    // third row, because the screen rows end at the last one with text.
    if (*GetParam().typed) expected.push_back(GetParam().typed);
    EXPECT_EQ(screenRows(), expected);
}

// Letters of commands are sent, not obeyed: C is keyed as dash dot dash dot.
INSTANTIATE_TEST_SUITE_P(Keys, KeyboardSendTable,
                         ::testing::Values(SendCase{"", {}}, SendCase{"E", {5, 0, 0}},
                                           SendCase{"C", {5, 0, 5, 0, 5, 0, 5, 0, 0}},
                                           SendCase{"EQ", {5, 0, 0, 5, 0, 5, 0, 5, 0, 5, 0, 0}}));

TEST_F(CommandsTest, KeyboardSendUsesTheKeyValuesOfTheCurrentPort) {
    state.toneRefreshTime = timerSeconds();
    // 634 is 0x27A, the address checked below. The key values differ from 5 and 0 as well, so a
    // send that used fixed values instead of the state would be noticed.
    state.controlPort = 634;
    state.keyDownValue = 9;
    state.keyUpValue = 1;
    keyboard().pushText("KE\x1b");
    EXPECT_EQ(pollCommand(state), CommandOutcome::RestartText);
    EXPECT_EQ(station.valuesAt(0x27A), (std::vector<std::uint8_t>{9, 1, 1}));
    EXPECT_TRUE(station.valuesAt(kControlPort).empty());
}

struct RefreshCase {
    // In seconds since midnight, the same scale as timerSeconds, so noon is 43200.
    float lastRefresh;
    TimeOfDay now;
    bool refreshes;
};

void PrintTo(const RefreshCase& c, std::ostream* os) {
    *os << "last refresh " << c.lastRefresh << " s, now " << c.now.hours << ":" << c.now.minutes << ":" << c.now.seconds;
}

class ToneRefreshTable : public CommandFixture, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(ToneRefreshTable, FirstPollRestartsAToneOlderThanHundredSeconds) {
    state.toneRefreshTime = GetParam().lastRefresh;
    // Set before the poll, since the age of the tone is measured against this clock.
    clock.set(GetParam().now);
    keyboard().pushText("K\x1b");
    EXPECT_EQ(pollCommand(state), CommandOutcome::RestartText);
    // No tone is playing at the start, so a write to the timer's control port and a playing tone
    // both come from the refresh, and their absence shows that it was left out.
    EXPECT_EQ(!station.valuesAt(port::kTimerControl).empty(), GetParam().refreshes);
    EXPECT_EQ(toneDriver().playing(), GetParam().refreshes);
    // A refresh stamps the state with the current time, which starts the next hundred seconds.
    // Without one the old stamp has to stay, or the tone's age would never reach the limit.
    EXPECT_EQ(state.toneRefreshTime, GetParam().refreshes ? timerSeconds() : GetParam().lastRefresh);
    if (GetParam().refreshes) {
        ticker->tick(1);  // the first tick loads the tone's count
        // The channel divides the timer's 1193180 Hz input clock. The integer division gives 900
        // for the 1325 Hz tone.
        EXPECT_EQ(pc->timerChannel(2).count, 1193180 / 1325);
    }
}

// The limit is strict: 100 s does not refresh, 101 s does. Seconds start again from 0 at midnight,
// so the age across it includes the 86400 s of a day: 86400 - 86350 + 45 is 95, which is too
// young, and with 60 instead of 45 it is 110. A plain difference would be negative there and would
// never refresh.
INSTANTIATE_TEST_SUITE_P(
    Times, ToneRefreshTable,
    ::testing::Values(RefreshCase{0, {12, 0, 0, 0}, true},          // never refreshed since start-up
                      RefreshCase{43150, {12, 0, 0, 0}, false},     // 50 s
                      RefreshCase{43100, {12, 0, 0, 0}, false},     // exactly 100 s
                      RefreshCase{43099, {12, 0, 0, 0}, true},      // 101 s
                      RefreshCase{0, {0, 0, 30, 0}, false},         // just after midnight
                      RefreshCase{86350, {0, 0, 45, 0}, false},     // 95 s across midnight
                      RefreshCase{86350, {0, 1, 0, 0}, true}));     // 110 s across midnight

}  // namespace
}  // namespace lf::beacon::test
