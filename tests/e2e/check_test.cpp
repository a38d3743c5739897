// lfbeacon --check as an operator runs it before going on the air: what a
// start-up would use, or the start-up's own refusal, and nothing keyed,
// sounded, opened or written meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace lf::test {
namespace {

// A record the start-up accepts, so a case using it is refused for its environment alone. The last
// field picks the ratio: 0 lets the program search for one, 1 keeps the third field's ratio fixed.
// 888 and 890 are the decimal forms of ports 378h and 37Ah.
const std::string kRecord = "\" TEST\",1325,132,175000,13,890,888,5,0,0\r\n";

// Runs lfbeacon to its end, or for 20 seconds at most. Calling it twice with the same folder and
// environment lets a test compare a check with a real start-up, since any path in the two outputs
// is then the same.
ProcessResult run(const TempDir& dir, std::vector<std::string> env, std::vector<std::string> arguments) {
    ProcessOptions options = inDirectory(dir, std::move(env));
    options.arguments = std::move(arguments);
    options.timeoutSeconds = 20;
    return runProcess(programPath("lfbeacon"), options);
}

// From the report's first line on: the line, its second line and the rest.
std::string reportOf(const std::string& output) {
    // The words before this text differ from one error to another, so the search goes by the fixed
    // middle of the line. Without a report the result is empty, which callers must rule out before
    // comparing two reports.
    const auto at = output.find(" in module LFBEACON at address ");
    if (at == std::string::npos) return {};
    // Searching backwards from the match finds the CRLF that ends the line before, and 2 steps
    // over it. For "\r\nDevice unavailable in module LFBEACON at address ..." the result starts at
    // "Device". The report therefore has to follow a CRLF.
    return output.substr(output.rfind("\r\n", at) + 2);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(Check, AGoodStationSaysWhatAStartUpWouldUseAndKeysNothing) {
    TempDir dir;
    dir.write("LFKY.CFG", "\" DE TEST\",1325,132,176000,25,890,888,5,0,1\r\n");
    const ProcessResult result =
        run(dir, {"LF_TRACE=" + dir.file("trace"), "LF_TONE=wav:" + dir.file("tone.wav"), "LF_KEYING=fsk:4",
                  "LF_SCREEN_DUMP=" + dir.file("screen")},
            {"--check"});
    // Comes first because the status and output of a run cut short would say nothing about the
    // check.
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.errors, "");
    // The values follow from the record and the environment: 888 and 890 appear as 378h and 37Ah,
    // 5 and 0 as key down 05h and up 00h, the final 1 as the fixed ratio, and fsk:4 as marks 4.0
    // Hz above.
    const std::string expected = "LFKY.CFG in " + dir.path() + " read.\n"
                                 "Identifier: \" DE TEST\"\n"
                                 "Message: none at start-up (N or R sets one)\n"
                                 "Speed: 25 WPM\n"
                                 "Frequency: 176000 Hz wanted, 175977.8 Hz actual\n"
                                 "Ratio: 132, fixed\n"
                                 "Tone: 1332 Hz\n"
                                 "Keying mode: FSK keying: marks 4.0 Hz above 175977.8 Hz\n"
                                 "Ports: ratio to 378h, key on 37Ah (down 05h, up 00h)\n"
                                 "Keying: sim (simulated: nothing is keyed); tone: wav:" +
                                 dir.file("tone.wav") + "\nTrace: " + dir.file("trace") + "\n";
    // rfind from position 0 can match only at the start, so this is a prefix test: nothing may
    // come before the report, but more lines may follow it.
    EXPECT_EQ(result.output.rfind(expected, 0), 0u) << result.output;
    EXPECT_NE(result.output.find("\nCheck passed: a start-up here would key as above.\n"), std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("calibrating"), std::string::npos) << "no calibration";
    // Nothing created: no trace (no port was written), no tone file, no
    // screen dump.
    for (const char* file : {"trace", "tone.wav", "screen"}) EXPECT_FALSE(exists(dir.file(file))) << file;
}

// The same wanted frequency as above, but with a final 0 in the record. The search settles on
// ratio 136 and lands 0.9 Hz from 176000, where the fixed 132 was 22.2 Hz off.
TEST(Check, TheProgrammableSearchIsTheStartUpsToo) {
    TempDir dir;
    dir.write("LFKY.CFG", "\"\",1325,132,176000,13,890,888,5,0,0\r\n");
    const ProcessResult result = run(dir, {}, {"--check"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("\nFrequency: 176000 Hz wanted, 176000.9 Hz actual\n"), std::string::npos)
        << result.output;
    // One search string across two lines also proves that the tone directly follows the ratio.
    EXPECT_NE(result.output.find("\nRatio: 136, programmable (128 to 255 tried)\nTone: 1293 Hz\n"), std::string::npos)
        << result.output;
}

// Each refusal is the start-up's own: the same report, second line and
// status; and nothing is left behind by the check.
TEST(Check, ARefusedStationGetsTheStartUpsReportAndStatus) {
    struct Case {
        const char* name;
        const char* record;  // nullptr: no LFKY.CFG
        std::vector<std::string> env;
        const char* detail;  // how the report's second line starts
    };
    // Cases with their own record mostly fail on it; those with kRecord fail on the environment.
    // FSK with ratio 0 needs both. Mapping only 278 fails because the record asks for 378h, and
    // /dev/null stands for a device that exists but is of the wrong kind.
    const Case cases[] = {
        {"no LFKY.CFG", nullptr, {}, "No LFKY.CFG in "},
        {"a short LFKY.CFG", "\" X\",1325,132\r\n", {}, "LFKY.CFG in "},
        {"speed 0", "\"\",1325,132,175000,0,890,888,5,0,0\r\n", {}, "LFKY.CFG: the code speed must be from 0.01 to 100 WPM"},
        {"speed 1E30", "\"\",1325,132,175000,1E30,890,888,5,0,0\r\n", {},
         "LFKY.CFG: the code speed must be from 0.01 to 100 WPM"},
        {"a 4000-Hz typo", "\"\",1325,132,4000,13,890,888,5,0,0\r\n", {},
         "LFKY.CFG: 4000 Hz gives a tone of 20 Hz, below the timer's 37 Hz"},
        {"a message file that is not there", kRecord.c_str(), {"LF_MESSAGE_FILE=NONE.TXT"},
         "The message file NONE.TXT (LF_MESSAGE_FILE) in "},
        {"an unknown LF_IO", kRecord.c_str(), {"LF_IO=parallel"}, "LF_IO=parallel is not known; use one of: "},
        {"a missing parallel port", kRecord.c_str(), {"LF_IO=ppdev", "LF_PARPORT=378:/dev/lf-no-parport"},
         "/dev/lf-no-parport (port 378h) is missing: modprobe ppdev"},
        {"a port LF_PARPORT does not map", kRecord.c_str(), {"LF_IO=ppdev", "LF_PARPORT=278:/dev/lf-no-parport"},
         "No parallel port at 378h (LF_IO=ppdev): map it in LF_PARPORT"},
        {"no parallel port behind the name", kRecord.c_str(), {"LF_IO=ppdev", "LF_PARPORT=378:/dev/null"},
         "/dev/null (port 378h): PPCLAIM: "},
        {"no serial port behind the name", kRecord.c_str(), {"LF_IO=serial", "LF_SERIAL=378:/dev/null"},
         "/dev/null (port 378h) has no modem lines: map a serial device in LF_SERIAL"},
        {"a missing serial adapter", kRecord.c_str(), {"LF_IO=serial", "LF_SERIAL=378:/dev/lf-no-tty"},
         "/dev/lf-no-tty (port 378h) is missing: plug in the adapter"},
        {"a keying mode the tone cannot make", kRecord.c_str(), {"LF_KEYING=dfcw:3"}, "LF_KEYING=dfcw:3: "},
        {"a bad LF_KEYING", kRecord.c_str(), {"LF_KEYING=fsk:90"}, "LF_KEYING=fsk:90 is not accepted"},
        {"FSK with a fixed ratio of 0", "\" X\",1325,0,175000,13,890,888,5,0,1\r\n",
         {"LF_KEYING=fsk:4", "LF_TONE=wav:tone.wav"}, "LF_KEYING=fsk:4 needs a ratio to shift by"},
        {"a tone file in no folder", kRecord.c_str(), {"LF_TONE=wav:/lf-no-folder/tone.wav"},
         "Cannot create the tone file /lf-no-folder/tone.wav (LF_TONE=wav:): "},
        {"a trace in no folder", kRecord.c_str(), {"LF_TRACE=/lf-no-folder/trace"},
         "Cannot open the port trace /lf-no-folder/trace: "},
        {"a bad LF_CPU", kRecord.c_str(), {"LF_CPU=first"}, "LF_CPU=first is not a CPU number"},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so no file from an earlier one can decide the outcome.
        TempDir dir;
        if (c.record) dir.write("LFKY.CFG", c.record);
        std::vector<std::string> env = c.env;
        env.push_back("LF_SCREEN_DUMP=" + dir.file("screen"));
        const ProcessResult checked = run(dir, env, {"--check"});
        const ProcessResult started = run(dir, env, {});
        ASSERT_FALSE(checked.timedOut || started.timedOut) << c.name;
        // Without this, two runs that both succeeded would pass the comparison of statuses below.
        EXPECT_NE(started.status, 0) << c.name;
        EXPECT_EQ(checked.status, started.status) << c.name;
        const std::string report = reportOf(checked.output);
        // Two missing reports would compare equal, and the search for the second line needs a
        // first one.
        ASSERT_FALSE(report.empty()) << c.name << ": " << checked.output;
        EXPECT_EQ(report, reportOf(started.output)) << c.name;
        const std::string second = report.substr(report.find("\r\n") + 2);
        // Only the beginning is compared, since the rest may hold the temporary folder's path or
        // the system's error text.
        EXPECT_EQ(second.rfind(c.detail, 0), 0u) << c.name << ": " << second;
        EXPECT_EQ(checked.output.find("Check passed"), std::string::npos) << c.name;
        EXPECT_EQ(checked.output.find("Hit any key"), std::string::npos) << c.name;
        // The start-up wrote its screen dump; the check did not.
        EXPECT_TRUE(exists(dir.file("screen"))) << c.name;
        ::unlink(dir.file("screen").c_str());
        // A further check once the start-up's dump is removed: a dump found after this can only be
        // the check's own. It also shows that repeating the check gives the same status.
        EXPECT_EQ(run(dir, env, {"--check"}).status, checked.status) << c.name;
        EXPECT_FALSE(exists(dir.file("screen"))) << c.name;
    }
}

// A device another beacon holds is named as such, without the check
// opening it (the holder here is a process that calls itself lfbeacon and
// holds a terminal, as a beacon holds its serial port).
TEST(Check, ADeviceARunningBeaconHoldsIsReportedAsSuch) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The terminal's other side cannot be opened until it has been granted and unlocked.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // Copied at once, since ptsname returns a buffer that a later call may overwrite.
    const std::string terminal = ::ptsname(master);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::prctl(PR_SET_NAME, "lfbeacon", 0, 0, 0);
        // The child never closes this, so the terminal stays held while it pauses, until the
        // parent kills it.
        const int fd = ::open(terminal.c_str(), O_RDWR | O_NOCTTY);
        (void)!::write(ready[1], fd >= 0 ? "y" : "n", 1);
        ::pause();
        ::_exit(0);
    }
    char answer = 0;
    // Blocks until the child has tried to open the terminal; otherwise the check could run before
    // anything holds it.
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    TempDir dir;
    dir.write("LFKY.CFG", kRecord);
    const ProcessResult result = run(dir, {"LF_IO=serial", "LF_SERIAL=378:" + terminal}, {"--check"});
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(master);
    // Judged only after the holder is killed and reaped, so a failed open leaves no paused process
    // behind.
    ASSERT_EQ(answer, 'y');
    EXPECT_EQ(result.status, 69) << "busy: EX_UNAVAILABLE, " << result.output;
    EXPECT_NE(result.output.find("\r\nDevice unavailable in module LFBEACON at address "), std::string::npos)
        << result.output;
    // The CRLF at both ends demands the whole line, and the process number must be that of the
    // forked holder.
    EXPECT_NE(result.output.find("\r\n" + terminal + " (port 378h) is busy: held by a running beacon (process " +
                                 std::to_string(holder) + ")\r\n"),
              std::string::npos)
        << result.output;
}

}  // namespace
}  // namespace lf::test
