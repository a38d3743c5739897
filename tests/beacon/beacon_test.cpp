// The beacon's screens, its cycle and start-up.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <sched.h>

#include <string>
#include <vector>

#include "services/console/print.h"
#include "services/console/screen.h"
#include "services/device/ports.h"
#include "services/device/realtime.h"
#include "services/files/file_table.h"
#include "services/ground/program_end.h"
#include "services/ground/run_time_error.h"
#include "tests/beacon/keying_fixture.h"
#include "tests/support/run_time_error.h"

namespace lf::beacon::test {
namespace {

using BeaconTest = KeyingFixture;

// Both lines describe the default settings. Tests that change the mode, the port or the speed
// spell out their own line wherever the text differs.
const char* const kSpeedLine = "Code speed: 13 WPM    Desired frequency: 175000   Actual frequency: 175000.1";
const char* const kDivisorLine = "Divisor (programmable:)  132    Sound:  1325    Output port: 0378H";
const std::vector<std::string> kCommandLines = {
    "AVAILABLE KEYBOARD COMMANDS:",
    "C = Change speed;  D = select PLL Division ratio; F = change Frequency",
    "I = change Identifier string;  K = Keyboard send;  N = enter New message",
    "P = select output Port;  R = Read disk file;  W = Write disk file",
    "S = Save current configuration to disk;  Q = Quit",
};

// Takes the first list by value, so the constant lists it is given stay as they are.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(BeaconTest, ConfigurationBlockWithTheDefaults) {
    showConfiguration(state);
    EXPECT_EQ(screenRows(), (std::vector<std::string>{"", "CURRENT CONFIGURATION:", "Identifier string =",
                                                        kSpeedLine, kDivisorLine}));
    // screenRows drops trailing empty rows, so only the cursor can show the closing one: the
    // divisor line is on row 5, row 6 is empty, and the cursor waits on row 7.
    EXPECT_EQ(screen().cursorRow(), 7) << "the block ends with an empty line";
    // Numbers carry their sign blank and trailing blank.
    EXPECT_EQ(screen().rowText(4).substr(0, 19), "Code speed: 13 WPM ");
}

TEST_F(BeaconTest, ConfigurationBlockShowsModePortAndValues) {
    struct Case {
        const char* name;
        float pllMode, dataPort, wpm;
        const char* identifier;
        const char* speedLine;
        const char* divisorLine;
    };
    // Only mode 1 reads as fixed; 0 and 2 both read as programmable. The port is kept as a number
    // and shown as four hexadecimal digits: 888 = 3 * 256 + 7 * 16 + 8 gives 0378H, and 632 gives
    // 0278H.
    const Case cases[] = {
        {"fixed", 1, 888, 13, "A", kSpeedLine, "Divisor (fixed):  132    Sound:  1325    Output port: 0378H"},
        {"mode 2 reads as programmable", 2, 888, 13, "B C", kSpeedLine, kDivisorLine},
        {"LPT2 and a slow speed", 0, 632, 7.5f, "VVV DE TEST",
         "Code speed: 7.5 WPM    Desired frequency: 175000   Actual frequency: 175000.1",
         "Divisor (programmable:)  132    Sound:  1325    Output port: 0278H"},
    };
    for (const Case& c : cases) {
        // The checks below index rows from the top of the screen, so each case has to start on an
        // empty one.
        clearScreen();
        state.pllMode = c.pllMode;
        state.dataPort = c.dataPort;
        state.wpm = c.wpm;
        state.identifier = c.identifier;
        showConfiguration(state);
        const auto rows = screenRows();
        // Fatal, because rows[2] to rows[4] are read next.
        ASSERT_EQ(rows.size(), 5u) << c.name;
        EXPECT_EQ(rows[2], std::string("Identifier string = ") + c.identifier) << c.name;
        EXPECT_EQ(rows[3], c.speedLine) << c.name;
        EXPECT_EQ(rows[4], c.divisorLine) << c.name;
    }
}

TEST_F(BeaconTest, MainScreenShowsTheTextsAndTheCommands) {
    // Both texts begin with their own blank: the screen puts nothing between message and
    // identifier, and trimming a row takes blanks off its end only.
    state.message = " CQ LF";
    state.identifier = " DE TEST";
    showMainScreen(state);
    EXPECT_EQ(screenRows(),
              join({"This is the message that will be transmitted:", " CQ LF DE TEST", ""}, kCommandLines));
    // Three rows for the message, an empty one included, and five for the commands leave the
    // cursor on row 9.
    EXPECT_EQ(screen().cursorRow(), 9);
}

TEST_F(BeaconTest, CycleActsOnTheOutcomesAndRedrawsTheScreens) {
    using O = CommandOutcome;
    // The script below holds one outcome for each character polled. Restarting the cycle at B goes
    // back to A without sending C; the restart with configuration comes at C, so the next
    // character is A again.
    state.message = "AB";
    state.identifier = "C";
    // After: A, B (restart cycle), A, B, C (new configuration), A (quit).
    scriptPolls({O::Continue, O::RestartCycle, O::Continue, O::Continue, O::RestartWithConfiguration, O::Quit});
    // The cycle ends only by throwing. The kind is checked as well, since a run-time error or a
    // signal also ends the program with a ProgramEnd.
    try {
        runBeaconCycle(state);
        FAIL() << "the cycle returned";
    } catch (const ProgramEnd& end) {
        EXPECT_EQ(end.kind, EndKind::Orderly);
    }
    EXPECT_EQ(polled, "ABABCA");
    const std::vector<std::string> mainScreen =
        join({"This is the message that will be transmitted:", "ABC", ""}, kCommandLines);
    // The cycle draws no screen when it begins, so the echo of the first two characters stands at
    // the very top, and the main screen drawn by the restart follows on the same row.
    std::vector<std::string> expected = {"AB" + mainScreen[0]};  // the echo runs on into the screen
    expected.insert(expected.end(), mainScreen.begin() + 1, mainScreen.end());
    expected.push_back("ABC");  // then the configuration block's empty line ends this one
    expected = join(expected, {"CURRENT CONFIGURATION:", "Identifier string = C", kSpeedLine, kDivisorLine, ""});
    expected = join(expected, mainScreen);
    expected.push_back("A");
    // The expected rows come to 8 + 1 + 5 + 8 + 1 = 23, which fits the 25 of the screen, so
    // nothing has scrolled away and the first echo can still be compared.
    EXPECT_EQ(screenRows(), expected);
}

TEST_F(BeaconTest, CycleAlternatesMessageAndIdentifier) {
    using O = CommandOutcome;
    struct Case {
        const char* name;
        const char* message;
        const char* identifier;
        std::vector<CommandOutcome> outcomes;  // the last one quits
        const char* polled;
    };
    // Each string in the last column is what the outcomes lead to, one character per outcome. With
    // "A" and "CD", RestartText at D starts the identifier over and gives ACDC, while AbandonText
    // at A skips to C and gives ACDA. An empty text is passed over when the other has something to
    // send; with both empty, a space is polled at each step.
    const Case cases[] = {
        {"both sent in turn", "AB", "C", {O::Continue, O::Continue, O::Continue, O::Continue, O::Quit}, "ABCAB"},
        {"abandon goes on with the identifier", "AB", "CD", {O::AbandonText, O::Continue, O::Continue, O::Quit},
         "ACDA"},
        {"abandon the identifier goes on with the message", "A", "CD", {O::Continue, O::AbandonText, O::Quit}, "ACA"},
        {"restart text repeats the identifier", "A", "CD", {O::Continue, O::Continue, O::RestartText, O::Quit},
         "ACDC"},
        {"both empty: a space at each step", "", "", {O::Continue, O::Continue, O::Quit}, "   "},
        {"empty message: only the identifier", "", "ID", {O::Continue, O::Continue, O::Quit}, "IDI"},
        {"empty identifier: only the message", "M", "", {O::Continue, O::Quit}, "MM"},
    };
    for (const Case& c : cases) {
        state.message = c.message;
        state.identifier = c.identifier;
        // The record grows with each poll, so the characters of the case before have to go first.
        polled.clear();
        scriptPolls(c.outcomes);
        EXPECT_THROW(runBeaconCycle(state), ProgramEnd) << c.name;
        EXPECT_EQ(polled, c.polled) << c.name;
    }
}

// The comma inside the quotes belongs to the first value, so 18.5 is the fifth one.
const char* const kGoodFile = "\"VVV, DE TEST\",1240,129,160000,18.5,634,632,7,1,1\r\n";

// --- start-up and the beacon screen ---

TEST_F(BeaconTest, StartUpCalibratesLoadsAndPreparesTheSender) {
    writeFile("LFKY.CFG", kGoodFile);
    clock.step = 30;  // calibration: 0.375 s per 1000 passes
    // Something for startUp to clear; without it the check for an empty message would prove
    // nothing.
    state.message = "left over";
    startUp(state);
    // Comes before the first ASSERT, since a failed one leaves the test at once and would skip it.
    releaseTimingPin();
    const auto rows = screenRows();
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows.front(), "Frequency synthesizer and beacon identifier by Dorvane");
    EXPECT_EQ(rows.back(), "calibrating loop timing");
    EXPECT_LE(rows.size(), 3u) << "at most one warning line between them";
    EXPECT_EQ(state.message, "");
    // The speed comes from the file, not from the defaults. The number of loops per dot worked out
    // from it is cut to a whole number, not rounded: 1.73 becomes 1.
    EXPECT_EQ(state.wpm, 18.5f);
    // 12 / (18.5 * 0.375) = 1.73
    EXPECT_EQ(state.timing.dotLoops, 1);
    // One table entry can hold several letters, with a space between their codes: this one is C
    // and Q.
    EXPECT_EQ(state.codeTable[51], "-.-. --.-");
    EXPECT_TRUE(station.writes.empty()) << "nothing written to hardware yet";
    // The calibration is a busy loop: under a real-time policy it would hold
    // its CPU from everything else (where the policy is granted at all).
    int policy = -1;
    sched_param param{};
    // Asks about the calling thread, which is the one that ran startUp.
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
    EXPECT_EQ(policy, SCHED_OTHER);
    EXPECT_FALSE(realTimeGranted());
}

TEST_F(BeaconTest, ADeviceNoticeIsPrintedOnceUnderTheBanner) {
    writeFile("LFKY.CFG", kGoodFile);
    clock.step = 30;
    const char* notice = "Serial keying: the ratio is not output; set the PLL by hand, use the fixed mode";
    portBus().setNotice(notice);
    startUp(state);
    releaseTimingPin();
    const auto rows = screenRows();
    ASSERT_GE(rows.size(), 3u);
    // The notice takes the row right below the banner, ahead of the calibration line.
    EXPECT_EQ(rows[1], notice);
    EXPECT_EQ(rows.back(), "calibrating loop timing");
    // The notice is still on row 2 at this point, so the loop passes only if the beacon screen
    // clears what start-up left and does not print the notice again.
    enterBeaconScreen(state);
    for (const auto& row : screenRows()) EXPECT_NE(row, notice) << "said once, at start-up";
}

TEST_F(BeaconTest, StartUpWithoutConfigurationKeysNothing) {
    // No LFKY.CFG is written here, and the scratch directory starts empty, so startUp finds no
    // file to read.
    clock.step = 30;
    EXPECT_RUN_TIME_ERROR(startUp(state), RunTimeError::FileNotFound);
    releaseTimingPin();
    EXPECT_TRUE(station.writes.empty());
}

TEST_F(BeaconTest, BeaconScreenOutputsSearchesAndShowsEverything) {
    struct Case {
        const char* name;
        float pllMode, divisionRatio;
        float ratioLow, ratioHigh;
        const char* divisorLine;
    };
    // Mode 0 searches the whole range 128 to 255, while the other two modes narrow it to the
    // single ratio 132. The first case starts from 140 so that the configured ratio and the one
    // found differ: 140 is written, then 132. The other two write 132 twice.
    const Case cases[] = {
        {"programmable", 0, 140, 128, 255, kDivisorLine},
        {"fixed", 1, 132, 132, 132, "Divisor (fixed):  132    Sound:  1325    Output port: 0378H"},
        {"mode 2: a fixed range, shown as programmable", 2, 132, 132, 132, kDivisorLine},
    };
    for (const Case& c : cases) {
        clearScreen();
        // The tone is stopped before the writes are cleared, so whatever stopping it writes is not
        // counted for the next case.
        toneDriver().stop();
        station.writes.clear();
        state.pllMode = c.pllMode;
        state.divisionRatio = c.divisionRatio;
        // Differs from the 1325 in the expected divisor line, so a case passes only if entering
        // the screen sets the sound anew.
        state.soundHz = 1250;
        enterBeaconScreen(state);
        EXPECT_EQ(state.ratioLow, c.ratioLow) << c.name;
        EXPECT_EQ(state.ratioHigh, c.ratioHigh) << c.name;
        // The configured ratio first, then the one the search found.
        EXPECT_EQ(writesTo(0x378), (std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.divisionRatio), 132}))
            << c.name;
        EXPECT_EQ(station.writes.front().address, 0x378) << c.name << ": the ratio before the tone";
        const auto rows = screenRows();
        const std::vector<std::string> expected =
            join({"BEACON IDENTIFIER", "", "CURRENT CONFIGURATION:", "Identifier string =", kSpeedLine, c.divisorLine,
                  "", "This is the message that will be transmitted:", "", ""},
                 kCommandLines);
        EXPECT_EQ(rows, expected) << c.name;
    }
}

TEST_F(BeaconTest, ARefusedTimingSetUpIsShownUnderTheTitle) {
    state.timingWarning = "Timing: nice -20 refused; keying may drift -- see README";
    enterBeaconScreen(state);
    const auto rows = screenRows();
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0], "BEACON IDENTIFIER");
    EXPECT_EQ(rows[1], state.timingWarning);
    // The warning pushes the configuration block down by one: its leading empty line is now on row
    // 3 and its heading on row 4, where without a warning the heading stands on row 3.
    EXPECT_EQ(rows[3], "CURRENT CONFIGURATION:");
}

// The status a service manager shows: which station, its settings and its
// hardware, on one short line whatever the identifier holds.
TEST(ServiceStatus, NamesTheIdentifierTheSettingsAndTheHardware) {
    char pattern[] = "/tmp/lf-status-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/notify";
    // This socket plays the service manager. It is bound before anything is sent, and the datagram
    // waits in its queue, so one thread can send and then receive.
    const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    // The same in each case, because each builds a new BeaconState and sets only the identifier
    // and the hardware.
    const std::string settings = "13 WPM, 175000.1 Hz, ratio 132, tone 1325 Hz";
    // The cases pin how the line is put together. Blanks at either end of the identifier go, and
    // each control character inside becomes one space, so CR LF leaves two. An empty identifier
    // takes its colon with it. 100 characters are cut to 61 and three dots, 64 in all. The
    // hardware, when there is any, follows after a semicolon.
    struct Case {
        Text identifier;
        std::string hardware;
        std::string status;
    } cases[] = {
        {" AR", "", "AR: " + settings},
        {"", "Keying: ppdev /dev/parport0 (port 378h)", settings + "; Keying: ppdev /dev/parport0 (port 378h)"},
        {"A\tB\r\nC ", "", "A B  C: " + settings},
        {Text(100, 'X'), "", std::string(61, 'X') + "...: " + settings},
    };
    for (const Case& c : cases) {
        BeaconState state;
        state.identifier = c.identifier;
        state.hardware = c.hardware;
        reportServiceStatus(state, "READY=1\n");
        char message[512] = {};
        // Does not wait: if no status was sent, the comparison fails with an empty string instead
        // of the test hanging.
        const ssize_t received = ::recv(socket, message, sizeof message - 1, MSG_DONTWAIT);
        EXPECT_EQ(std::string(message, received > 0 ? std::size_t(received) : 0), "READY=1\nSTATUS=" + c.status);
    }
    ::unsetenv("NOTIFY_SOCKET");
    ::close(socket);
    ::unlink(path.c_str());
    ::rmdir(pattern);
}

}  // namespace
}  // namespace lf::beacon::test
