// Signals sent to a running program while it keys or sounds its tone: every
// terminating one ends it in order, every stop signal quiets the station
// before the stop, and after SIGCONT it keys again.
#include <gtest/gtest.h>

#include <signal.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/process.h"
#include "tests/support/trace.h"

namespace lf::test {
namespace {

constexpr std::uint16_t kControlPort = 0x37A;
constexpr std::uint16_t kSpeakerPort = 0x61;
constexpr std::uint8_t kKeyDown = 5;
// The two low bits of port 61h are the timer gate and the speaker data. The tone sounds only with
// both set, so tests for sounding compare with the full mask, and tests for silence want both
// clear.
constexpr std::uint8_t kSpeakerBits = 0x03;

// The name also becomes the test's name suffix, so it must be unique and made of letters, digits
// or underscores.
struct SignalCase {
    int number;
    const char* name;
    bool stops;
};

// A false entry must end the program with 128 plus its number; a true one must stop it and let it
// go on. SIGKILL and SIGSTOP cannot be handled by a process, so they have no place here.
const SignalCase kSignals[] = {
    {SIGUSR2, "USR2", false},   {SIGALRM, "ALRM", false}, {SIGVTALRM, "VTALRM", false},
    {SIGPROF, "PROF", false},   {SIGXCPU, "XCPU", false}, {SIGXFSZ, "XFSZ", false},     {SIGPWR, "PWR", false},
    {SIGSYS, "SYS", false},     {SIGTRAP, "TRAP", false}, {SIGSTKFLT, "STKFLT", false}, {SIGPIPE, "PIPE", false},
    {SIGIO, "IO", false},       {SIGTSTP, "TSTP", true},  {SIGTTIN, "TTIN", true},      {SIGTTOU, "TTOU", true},
};

// Reads the state letter from /proc, where the line runs "pid (name) state ...". The name may
// itself hold blanks and parentheses, so the last ") " is searched for: "12 (a) b) T 1" gives T.
// The result is '?' when the process is gone.
char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(") ");
    return close == std::string::npos ? '?' : text[close + 2];
}

// What the test saw around a stop.
struct StopRecord {
    char state = '?';
    // Both snapshots are of the whole trace, taken about half a second apart, so equality means
    // that nothing was written in between.
    std::string traceAtStop;
    std::string traceWhileStopped;
};

struct Program {
    const char* name;
    std::string config;  // LFKY.CFG, for the beacon
    std::string input;
    bool keys;  // keys the transmitter (lftune only sounds the tone)
};

class SignalDuringMark : public ::testing::TestWithParam<SignalCase> {};

// Runs one program and drives it from the watch callback, which sends each signal when the trace
// and the clock allow it; the checks follow once the program has ended. A failed ASSERT leaves
// only this function, so the caller still runs its next program.
void runCase(const Program& program, const SignalCase& sig) {
    SCOPED_TRACE(std::string(program.name) + " SIG" + sig.name);
    TempDir dir;
    if (!program.config.empty()) dir.write("LFKY.CFG", program.config);
    const std::string tracePath = dir.file("trace");
    ProcessOptions options = inDirectory(dir, {"LF_TRACE=" + tracePath});
    options.input = {{0.0, program.input}};
    options.closeInputAtEnd = false;

    double sentAt = -1;
    // 0 waits for a mark, 1 has sent the signal, 2 has seen the stop, 3 has sent SIGCONT, 4 has
    // sent SIGTERM. A terminating signal stays at 1, because the program is to end by itself.
    int phase = 0;
    StopRecord stop;
    options.watch = [&](pid_t pid, double seconds) {
        if (phase == 0) {
            const auto trace = parseTrace(dir.read("trace"));
            const int speaker = lastValue(trace, kSpeakerPort);
            // The beacon counts as marking while its key is down, lftune while its tone sounds.
            // The test for a negative value is needed because -1 has both low bits set and would
            // pass for a tone.
            const bool marking = program.keys ? lastValue(trace, kControlPort) == kKeyDown
                                              : speaker >= 0 && (speaker & kSpeakerBits) == kSpeakerBits;
            if (!marking) return;
            ::kill(pid, sig.number);
            sentAt = seconds;
            phase = 1;
        } else if (sig.stops && phase == 1 && seconds > sentAt + 0.7) {
            // The 0.7 s before this gives the program time to quiet the station and then stop
            // itself.
            stop.state = processState(pid);
            stop.traceAtStop = dir.read("trace");
            phase = 2;
        } else if (phase == 2 && seconds > sentAt + 1.2) {
            stop.traceWhileStopped = dir.read("trace");
            ::kill(pid, SIGCONT);
            phase = 3;
        } else if (phase == 3 && seconds > sentAt + 3.5) {
            ::kill(pid, SIGTERM);
            // SIGTERM comes some 2.3 s after the continue. A dash at 13 WPM lasts about 0.28 s, so
            // there is time for new marks to show.
            phase = 4;
        }
    };
    const ProcessResult result = runProcess(programPath(program.name), options);
    ASSERT_FALSE(result.timedOut);
    ASSERT_GE(sentAt, 0) << "never saw a mark";
    const auto trace = parseTrace(dir.read("trace"));
    if (program.keys) {
        EXPECT_EQ(lastValue(trace, kControlPort), 0) << "key up at the end";
    }
    EXPECT_EQ(lastValue(trace, kSpeakerPort) & kSpeakerBits, 0) << "speaker off at the end";
    if (!sig.stops) {
        EXPECT_EQ(result.status, 128 + sig.number);
        return;
    }
    // The stop signal must leave no mark on the exit status: the end comes from the later SIGTERM.
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_EQ(stop.state, 'T') << "stopped";
    const auto atStop = parseTrace(stop.traceAtStop);
    if (program.keys) {
        EXPECT_EQ(lastValue(atStop, kControlPort), 0) << "key up while stopped";
    }
    EXPECT_EQ(lastValue(atStop, kSpeakerPort) & kSpeakerBits, 0) << "speaker off while stopped";
    EXPECT_EQ(stop.traceWhileStopped, stop.traceAtStop) << "nothing written while stopped";
    // After SIGCONT: the tone restarted and, for the beacon, keying again.
    const auto after = parseTrace(dir.read("trace").substr(stop.traceAtStop.size()));
    bool toneAgain = false, keyedAgain = false;
    for (const auto& line : after) {
        if (line.port == kSpeakerPort && (line.value & kSpeakerBits) == kSpeakerBits) toneAgain = true;
        if (line.port == kControlPort && line.value == kKeyDown) keyedAgain = true;
    }
    EXPECT_TRUE(toneAgain) << "tone restarted after SIGCONT";
    if (program.keys) {
        EXPECT_TRUE(keyedAgain) << "keying resumed after SIGCONT";
    }
}

TEST_P(SignalDuringMark, BothProgramsLeaveTheStationQuiet) {
    // The identifier is all T, so every mark is a dash and the key is down for long stretches in
    // which the callback can catch it.
    runCase({"lfbeacon", "\"TTTTTTTTTTTTTTTTTTTTTTTTTTTTTT\",1325,132,175000,13,890,888,5,0,0\r\n", "", true},
            GetParam());
    runCase({"lftune", "", "1\nR\n175000\n", false}, GetParam());
}

INSTANTIATE_TEST_SUITE_P(EverySignal, SignalDuringMark, ::testing::ValuesIn(kSignals),
                         [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// SIGUSR1, as a log rotation sends it after moving the trace: nothing ends,
// the writes go on in a new file at the trace's name, and the guardian's
// last words after a kill -9 land there too, not in the moved file.
TEST(TraceReopen, Sigusr1OpensTheTraceAgainAndTheGuardianFollows) {
    struct Case {
        Program program;
        // Written as port and value in hex. 30h has both speaker bits clear; the beacon's guardian
        // also lifts the key first, while lftune has no key to lift.
        std::string guardianSays;  // the guardian's lines at the end of the new file
    };
    for (const Case& c : {Case{{"lfbeacon", "\"TTTTTTTTTTTTTTTTTTTTTTTTTTTTTT\",1325,132,175000,13,890,888,5,0,0\r\n", "", true},
                               "037A 00 0061 30"},
                          Case{{"lftune", "", "1\nR\n175000\n", false}, "0061 30"}}) {
        SCOPED_TRACE(c.program.name);
        TempDir dir;
        if (!c.program.config.empty()) dir.write("LFKY.CFG", c.program.config);
        ProcessOptions options = inDirectory(dir, {"LF_TRACE=" + dir.file("trace")});
        options.input = {{0.0, c.program.input}};
        options.closeInputAtEnd = false;
        double sentAt = -1;
        bool killed = false;
        std::string movedAtSignal;
        options.watch = [&](pid_t pid, double seconds) {
            if (sentAt < 0) {
                const auto trace = parseTrace(dir.read("trace"));
                const int speaker = lastValue(trace, kSpeakerPort);
                const bool marking = c.program.keys ? lastValue(trace, kControlPort) == kKeyDown
                                                    : speaker >= 0 && (speaker & kSpeakerBits) == kSpeakerBits;
                if (!marking) return;
                // The rename must come before the signal. The program goes on writing to the moved
                // file until SIGUSR1 makes it open the name again, and with the order reversed it
                // would reopen the old file.
                std::rename(dir.file("trace").c_str(), dir.file("trace.1").c_str());
                ::kill(pid, SIGUSR1);
                sentAt = seconds;
            } else if (!killed && seconds > sentAt + 2.5) {
                // Taken 2.5 s after the signal and just before the kill, so it includes writes
                // made between the rename and the reopening, but none of the guardian's.
                movedAtSignal = dir.read("trace.1");
                ::kill(pid, SIGKILL);
                killed = true;
            }
        };
        const ProcessResult result = runProcess(programPath(c.program.name), options);
        ASSERT_FALSE(result.timedOut);
        ASSERT_GE(sentAt, 0) << "never saw a mark";
        // SIGKILL gives 137. Another status means the program had ended before the kill.
        EXPECT_EQ(result.status, 128 + SIGKILL) << "SIGUSR1 ended the program";
        ::usleep(300000);  // the guardian's writes follow the program's end
        EXPECT_EQ(dir.read("trace.1"), movedAtSignal) << "nothing more in the moved file";
        const auto trace = parseTrace(dir.read("trace"));
        // Also keeps the start index below from wrapping under zero, and asks for at least one
        // line besides the guardian's two.
        ASSERT_GE(trace.size(), 3u) << "the new file was not written";
        if (c.program.keys) {
            EXPECT_FALSE(keyIntervals(trace, kControlPort, kKeyDown).empty()) << "keying went on into the new file";
        }
        std::string last;
        // Takes the last two lines for the beacon or the last one for lftune, and joins them with
        // a blank into the form of guardianSays.
        for (std::size_t i = trace.size() - (c.program.keys ? 2 : 1); i < trace.size(); ++i) {
            char text[16];
            std::snprintf(text, sizeof text, "%s%04X %02X", last.empty() ? "" : " ", trace[i].port, trace[i].value);
            last += text;
        }
        EXPECT_EQ(last, c.guardianSays) << "the guardian wrote elsewhere";
    }
}

}  // namespace
}  // namespace lf::test
