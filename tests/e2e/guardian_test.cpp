// The ends no handler of the program sees: SIGKILL and the C library's own
// signal 32 during a mark. The guardian lifts the key and turns the speaker
// off, records it in the trace, says so once, and is gone; after an orderly
// end it writes nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/pty.h"
#include "tests/support/trace.h"

namespace lf::test {
namespace {

constexpr std::uint16_t kControlPort = 0x37A;
constexpr std::uint16_t kSpeakerPort = 0x61;
constexpr std::uint16_t kPicMask = 0x21;
constexpr std::uint8_t kKeyDown = 5;
constexpr std::uint8_t kSpeakerBits = 0x03;
// The C library's cancellation signal: no handler can take it.
constexpr int kLibrarySignal = 32;

const std::string kMarks = "\"TTTTTTTTTTTTTTTTTTTTTTTTTTTTTT\",1325,132,175000,13,890,888,5,0,0\r\n";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

pid_t childOf(pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = -1;
    children >> child;
    return child;
}

// Gone, or a zombie waiting for whoever inherited it.
bool finished(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(") ");
    return close == std::string::npos || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

struct EndedRun {
    ProcessResult result;
    std::vector<TraceLine> trace;
    std::string errors;      // standard error
    pid_t guardian = -1;
    bool guardianGone = false;  // within a second of the program's end
    bool sent = false;
};

// The beacon (or lftune in its full mode) until it marks, then `sig`.
EndedRun runUntilMarkThen(const char* program, int sig, std::vector<std::string> environment = {}) {
    TempDir dir;
    const bool beacon = std::string(program) == "lfbeacon";
    if (beacon) dir.write("LFKY.CFG", kMarks);
    environment.push_back("LF_TRACE=" + dir.file("trace"));
    ProcessOptions options = inDirectory(dir, std::move(environment));
    if (!beacon) options.input = {{0.0, "1\nR\n175000\n"}};
    options.closeInputAtEnd = false;
    const std::string errorPath = dir.file("errors");
    const char* errorFile = errorPath.c_str();
    options.beforeExec = [errorFile] {
        const int fd = ::open(errorFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    };
    EndedRun run;
    options.watch = [&](pid_t pid, double) {
        if (run.sent) return;
        const auto trace = parseTrace(dir.read("trace"));
        const int speaker = lastValue(trace, kSpeakerPort);
        const bool marking = beacon ? lastValue(trace, kControlPort) == kKeyDown
                                    : speaker >= 0 && (speaker & kSpeakerBits) == kSpeakerBits;
        if (!marking) return;
        run.guardian = childOf(pid);
        ::kill(pid, sig);
        run.sent = true;
    };
    run.result = runProcess(programPath(program), options);
    for (int waited = 0; waited < 100 && run.guardian > 0 && !finished(run.guardian); ++waited) ::usleep(10000);
    run.guardianGone = run.guardian > 0 && finished(run.guardian);
    run.trace = parseTrace(dir.read("trace"));
    run.errors = readFile(errorPath);
    return run;
}

TEST(Guardian, LiftsTheKeyAndSilencesTheSpeakerAfterAnEndNoHandlerSees) {
    struct Case {
        const char* program;
        int signal;
        std::vector<std::string> environment;
        // 61h as the guardian leaves it (the simulated PC keeps bits 4-5);
        // nullptr where the tone is no speaker and ends with the program.
        const char* speakerOff;
    };
    // FSK keys its marks and gaps with the tone's shift, the key down
    // throughout; its tone is a WAV file, which nothing needs to silence.
    const std::vector<std::string> fsk = {"LF_KEYING=fsk:4", "LF_TONE=wav:tone.wav"};
    for (const Case& c : {Case{"lfbeacon", SIGKILL, {}, "30"}, Case{"lfbeacon", kLibrarySignal, {}, "30"},
                          Case{"lfbeacon", SIGKILL, fsk, nullptr}, Case{"lftune", SIGKILL, {}, "30"}}) {
        SCOPED_TRACE(std::string(c.program) + " signal " + std::to_string(c.signal) +
                     (c.environment.empty() ? "" : " " + c.environment.front()));
        const bool beacon = std::string(c.program) == "lfbeacon";
        const EndedRun run = runUntilMarkThen(c.program, c.signal, c.environment);
        ASSERT_FALSE(run.result.timedOut);
        ASSERT_TRUE(run.sent) << "never saw a mark";
        EXPECT_EQ(run.result.status, 128 + c.signal);
        ASSERT_GE(run.trace.size(), 2u);
        const TraceLine& last = run.trace.back();
        if (c.speakerOff) {
            EXPECT_EQ(last.port, kSpeakerPort) << "the speaker goes off last";
            EXPECT_EQ(last.value & kSpeakerBits, 0);
        }
        if (beacon) {
            const TraceLine& keyUp = run.trace[run.trace.size() - (c.speakerOff ? 2 : 1)];
            EXPECT_EQ(keyUp.port, kControlPort);
            EXPECT_EQ(keyUp.value, 0) << "key up";
            // Within a fraction of a second of the mark it ended.
            double markStart = -1;
            for (const TraceLine& line : run.trace)
                if (line.port == kControlPort && line.value == kKeyDown) markStart = line.seconds;
            EXPECT_LT(keyUp.seconds - markStart, 1.0);
        }
        std::string said = std::string(c.program) + " ended out of order; its guardian ";
        if (beacon && c.speakerOff) said += "lifted the key and turned the speaker off: 037A 00 0061 " + std::string(c.speakerOff);
        else if (beacon) said += "lifted the key: 037A 00";
        else said += "turned the speaker off: 0061 " + std::string(c.speakerOff);
        EXPECT_EQ(run.errors, said + "\n");
        EXPECT_TRUE(run.guardianGone) << "the guardian outlived its program";
    }
}

TEST(Guardian, WritesNothingAfterAnOrderlyEnd) {
    const EndedRun run = runUntilMarkThen("lfbeacon", SIGTERM);
    ASSERT_FALSE(run.result.timedOut);
    EXPECT_EQ(run.result.status, 128 + SIGTERM);
    ASSERT_FALSE(run.trace.empty());
    // The tone's stop sequence ends the program's own writes; nothing follows.
    EXPECT_EQ(run.trace.back().port, kPicMask);
    EXPECT_EQ(lastValue(run.trace, kControlPort), 0);
    EXPECT_EQ(run.errors, "");
    EXPECT_TRUE(run.guardianGone);
}

TEST(Guardian, PutsTheTerminalBackAfterAKill) {
    TempDir dir;
    dir.write("LFKY.CFG", kMarks);
    Pty pty;
    ASSERT_TRUE(pty.open());
    struct termios before {};
    ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);
    const std::string program = programPath("lfbeacon");
    const std::string trace = "LF_TRACE=" + dir.file("trace");
    const pid_t pid = pty.start(program, dir.path(), trace);
    ASSERT_GE(pid, 0);
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::string screen;
    const auto runUntil = [&](double limit, const std::function<bool()>& until) {
        while (seconds() < limit && !until()) {
            pollfd p{pty.master(), POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(pty.master(), buffer, sizeof buffer);
                if (n <= 0) return false;
                screen.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return until();
    };
    const auto marking = [&] { return lastValue(parseTrace(dir.read("trace")), kControlPort) == kKeyDown; };
    ASSERT_TRUE(runUntil(15, marking)) << "never keyed";
    struct termios raw {};
    ASSERT_EQ(::tcgetattr(pty.slave(), &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u) << "the beacon runs the terminal raw";
    const pid_t guardian = childOf(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const std::size_t atKill = screen.size();
    runUntil(seconds() + 2, [&] { return guardian > 0 && finished(guardian); });
    runUntil(seconds() + 0.2, [] { return false; });
    struct termios after {};
    ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    const std::string tail = screen.substr(atKill);
    EXPECT_NE(tail.find("\x1b[?25h"), std::string::npos) << "cursor shown again";
    EXPECT_NE(tail.find("its guardian lifted the key and turned the speaker off"), std::string::npos) << tail;
}


// Gone for good: no process, not even a zombie left unreaped.
bool reaped(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A guardian killed while the beacon keys: the beacon reaps it, says so once
// for each, and starts a new one that holds what the old one held, so a
// kill -9 of the beacon afterwards still leaves the key up.
TEST(Guardian, AKilledGuardianIsReplacedByOneThatStillLiftsTheKey) {
    for (const int kills : {1, 2}) {
        SCOPED_TRACE(std::to_string(kills) + " guardian(s) killed");
        TempDir dir;
        dir.write("LFKY.CFG", kMarks);
        ProcessOptions options = inDirectory(dir, {"LF_TRACE=" + dir.file("trace")});
        options.closeInputAtEnd = false;
        const std::string errorPath = dir.file("errors");
        const char* errorFile = errorPath.c_str();
        options.beforeExec = [errorFile] {
            const int fd = ::open(errorFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) ::dup2(fd, STDERR_FILENO);
        };
        std::vector<pid_t> killed;
        std::vector<bool> reapedInTime;
        pid_t last = -1;
        bool done = false;
        double lastKill = 0;
        options.watch = [&](pid_t pid, double now) {
            if (done || lastValue(parseTrace(dir.read("trace")), kControlPort) != kKeyDown) return;
            const pid_t guardian = childOf(pid);
            if (guardian <= 0 || (!killed.empty() && guardian == killed.back())) return;
            // Each guardian lives past the second a new one is given.
            if (!killed.empty() && now - lastKill < 1.5) return;
            if (static_cast<int>(killed.size()) == kills) {
                last = guardian;
                ::kill(pid, SIGKILL);
                done = true;
                return;
            }
            ::kill(guardian, SIGKILL);
            killed.push_back(guardian);
            lastKill = now;
            bool gone = false;
            for (int waited = 0; waited < 100 && !gone; ++waited) {
                ::usleep(10000);
                gone = reaped(guardian);
            }
            reapedInTime.push_back(gone);
        };
        const ProcessResult result = runProcess(programPath("lfbeacon"), options);
        ASSERT_FALSE(result.timedOut);
        ASSERT_TRUE(done) << result.output;
        EXPECT_EQ(result.status, 128 + SIGKILL);
        for (const bool gone : reapedInTime) EXPECT_TRUE(gone) << "the killed guardian was left a zombie";
        EXPECT_EQ(occurrences(result.output, "The guardian ended (signal 9); a new one has taken its place"),
                  static_cast<std::size_t>(kills))
            << result.output;
        for (int waited = 0; waited < 100 && !finished(last); ++waited) ::usleep(10000);
        EXPECT_TRUE(finished(last)) << "the last guardian outlived its program";
        const auto trace = parseTrace(dir.read("trace"));
        EXPECT_EQ(lastValue(trace, kControlPort), 0) << "the new guardian's key-up";
        EXPECT_EQ(readFile(errorPath),
                  "lfbeacon ended out of order; its guardian lifted the key and turned the speaker off: 037A 00 0061 30\n");
    }
}

// A new guardian that ends at once would only end again: after the second
// end the program says so and runs on without one.
TEST(Guardian, AReplacementThatEndsAtOnceIsNotStartedAgain) {
    TempDir dir;
    dir.write("LFKY.CFG", kMarks);
    ProcessOptions options = inDirectory(dir, {"LF_TRACE=" + dir.file("trace")});
    options.closeInputAtEnd = false;
    std::vector<pid_t> killed;
    pid_t third = -1;
    bool done = false;
    options.watch = [&](pid_t pid, double) {
        if (done || lastValue(parseTrace(dir.read("trace")), kControlPort) != kKeyDown) return;
        const pid_t guardian = childOf(pid);
        if (killed.size() < 2) {
            if (guardian <= 0 || (!killed.empty() && guardian == killed.back())) return;
            ::kill(guardian, SIGKILL);
            killed.push_back(guardian);
            return;
        }
        // Time for a third to have been started, had it been.
        ::usleep(500000);
        third = childOf(pid);
        ::kill(pid, SIGTERM);
        done = true;
    };
    const ProcessResult result = runProcess(programPath("lfbeacon"), options);
    ASSERT_FALSE(result.timedOut);
    ASSERT_TRUE(done) << result.output;
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_EQ(occurrences(result.output, "The guardian ended (signal 9); a new one has taken its place"), 1u)
        << result.output;
    EXPECT_EQ(occurrences(result.output,
                          "Guardian ended (signal 9), not restarted: a kill -9 would leave the key as it is"),
              1u)
        << result.output;
    EXPECT_LE(third, 0) << "a third guardian was started";
    EXPECT_EQ(lastValue(parseTrace(dir.read("trace")), kControlPort), 0) << "the program's own key-up";
}

// Started with standard streams closed, the beacon must not hand their
// numbers to the guardian's socket: a guardian holding the program's end
// would never see it close.
TEST(Guardian, StandardStreamsClosedAtStartDoNotHideTheEndFromTheGuardian) {
    const std::vector<std::vector<int>> closedSets = {{STDIN_FILENO}, {STDOUT_FILENO}, {STDERR_FILENO},
                                                      {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
    for (const auto& closed : closedSets) {
        std::string names;
        for (const int fd : closed) names += std::to_string(fd) + " ";
        SCOPED_TRACE("closed: " + names);
        TempDir dir;
        dir.write("LFKY.CFG", kMarks);
        // Unattended: no keys are read, so a closed input is no end of input.
        ProcessOptions options = inDirectory(dir, {"LF_TRACE=" + dir.file("trace"), "LF_UNATTENDED=1"});
        options.closeInputAtEnd = false;
        const std::vector<int> toClose = closed;
        options.beforeExec = [toClose] {
            for (const int fd : toClose) ::close(fd);
        };
        pid_t guardian = -1;
        bool sent = false;
        options.watch = [&](pid_t pid, double) {
            if (sent || lastValue(parseTrace(dir.read("trace")), kControlPort) != kKeyDown) return;
            guardian = childOf(pid);
            ::kill(pid, SIGKILL);
            sent = true;
        };
        const ProcessResult result = runProcess(programPath("lfbeacon"), options);
        ASSERT_FALSE(result.timedOut);
        ASSERT_TRUE(sent) << "never keyed";
        ASSERT_GT(guardian, 0) << "no guardian";
        for (int waited = 0; waited < 100 && !finished(guardian); ++waited) ::usleep(10000);
        EXPECT_TRUE(finished(guardian)) << "the guardian never saw its program end";
        EXPECT_EQ(lastValue(parseTrace(dir.read("trace")), kControlPort), 0) << "the guardian's key-up";
    }
}

}  // namespace
}  // namespace lf::test
