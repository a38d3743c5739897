// An unattended beacon as its service runs it. Reloaded as the unit reloads
// it (lfbeacon --reload PID, its ExecReload): every file checked whole before
// any of it is taken, the verdict within seconds at every speed, a refused one
// changing nothing, an accepted one taken between two characters. The message
// file a service names (LF_MESSAGE_FILE), at start-up and at a reload. A
// device missing at start, waited for. The watchdog's WATCHDOG=1, only while
// the keying makes progress.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/trace.h"

namespace lf::test {
namespace {

// A service manager's notification socket: every datagram the program sends.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    bool bound() const { return bound_; }
    std::string environment() const { return "NOTIFY_SOCKET=" + path_; }
    std::vector<std::string> received() const {
        std::vector<std::string> messages;
        char message[512];
        for (ssize_t n; (n = ::recv(fd_, message, sizeof message, MSG_DONTWAIT)) > 0;)
            messages.emplace_back(message, std::size_t(n));
        return messages;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

// What the reload command answered.
struct Answer {
    int status = -1;
    std::string output;  // its standard output and error
    double seconds = 0;  // how long it took
};

// Runs `lfbeacon --reload PID` as the unit's ExecReload does, in `runtime`.
Answer reloadCommand(const std::string& runtime, const std::string& pid, const TempDir& dir) {
    const std::string out = dir.file("reload-answer");
    const std::string command = "RUNTIME_DIRECTORY='" + runtime + "' '" + programPath("lfbeacon") + "' --reload " +
                                pid + " >'" + out + "' 2>&1";
    const auto start = std::chrono::steady_clock::now();
    const int raw = std::system(command.c_str());
    Answer answer;
    answer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    answer.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    answer.output = dir.read("reload-answer");
    return answer;
}

std::vector<std::pair<double, double>> marksBetween(const std::vector<TraceLine>& trace, double from, double to) {
    std::vector<std::pair<double, double>> marks;
    for (const auto& mark : keyIntervals(trace, 0x37A, 5))
        if (mark.first > from && mark.second < to) marks.push_back(mark);
    return marks;
}

const std::string kStart = "\" AR\",1325,132,175000,50,890,888,5,0,0\r\n";

TEST(Reload, EachRefusedFileKeepsEverySettingAndTheKeyingAnAcceptedOneIsTakenAtTheNextCharacter) {
    struct Step {
        const char* name;
        std::string record;     // the new LFKY.CFG
        const char* message;    // the new message file; nullptr: removed
        int status;             // the reload command's
        std::string line;       // its answer, and the beacon's own line
        const char* keyed;      // what is keyed after it
    };
    TempDir dir;
    const std::string refused = "LFKY.CFG not reloaded: ";
    const std::vector<Step> steps = {
        {"a speed of 1E30", "\" KN\",1325,132,175000,1E30,890,888,5,0,0\r\n", "TEST", 1,
         refused + "the code speed must be from 0.01 to 100 WPM", "AR"},
        {"a speed of 1E-30", "\" KN\",1325,132,175000,1E-30,890,888,5,0,0\r\n", "TEST", 1,
         refused + "the code speed must be from 0.01 to 100 WPM", "AR"},
        {"a 4000-Hz typo", "\" KN\",1325,132,4000,50,890,888,5,0,0\r\n", "TEST", 1,
         refused + "4000 Hz gives a tone of 20 Hz, below the timer's 37 Hz", "AR"},
        {"a fixed ratio of 2^24", "\" KN\",1325,16777216,175000,50,890,888,5,0,1\r\n", "TEST", 1,
         refused + "a ratio of 16777216, which cannot be output (above 32767)", "AR"},
        {"a record cut short", "\" KN\",1325,132\r\n", "TEST", 1, refused + "Input past end of file", "AR"},
        {"a message file gone", "\" KN\",1325,132,176000,60,890,888,5,0,0\r\n", nullptr, 1,
         refused + "message file MSG.TXT: File not found", "AR"},
        {"new texts, speed, frequency and control port", "\" KN\",1325,132,176000,60,634,888,5,0,0\r\n", "VVV", 0,
         "LFKY.CFG accepted: it takes effect after the character being sent", "VVV"},
        {"then a tone item of 30 Hz", "\" AR\",30,132,175000,60,634,888,5,0,0\r\n", "VVV", 1,
         refused + "a tone of 30 Hz, below the timer's 37 Hz", "KN"},
    };
    dir.write("LFKY.CFG", kStart);
    dir.write("MSG.TXT", "TEST");
    const std::string runtime = dir.file("run");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0750), 0);
    NotifySocket notify(dir.file("notify"));
    ASSERT_TRUE(notify.bound());
    ProcessOptions options = inDirectory(dir, {"LF_TRACE=" + dir.file("trace"), "LF_UNATTENDED=1",
                                               "LF_MESSAGE_FILE=MSG.TXT", "RUNTIME_DIRECTORY=" + runtime,
                                               notify.environment()});
    options.timeoutSeconds = 60;
    constexpr double kFirst = 3.0;  // after the start-up
    constexpr double kEvery = 2.5;  // seconds between two reloads
    std::vector<Answer> answers;
    std::vector<double> at;
    // Read as it comes: the socket holds only a few datagrams.
    std::vector<std::string> messages;
    options.watch = [&](pid_t pid, double seconds) {
        for (std::string& m : notify.received()) messages.push_back(std::move(m));
        if (answers.size() < steps.size() && seconds > kFirst + kEvery * double(answers.size())) {
            const Step& step = steps[answers.size()];
            dir.write("LFKY.CFG", step.record);
            if (step.message) dir.write("MSG.TXT", step.message);
            else std::remove(dir.file("MSG.TXT").c_str());
            at.push_back(seconds);
            answers.push_back(reloadCommand(runtime, std::to_string(pid), dir));
        } else if (answers.size() == steps.size() && seconds > kFirst + kEvery * double(steps.size())) {
            ::kill(pid, SIGTERM);
        }
    };
    const ProcessResult result = runProcess(programPath("lfbeacon"), options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 128 + SIGTERM) << "no reload ended it: " << result.output;
    ASSERT_EQ(answers.size(), steps.size()) << result.output;

    const auto trace = parseTrace(dir.read("trace"));
    at.push_back(at.back() + kEvery);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(step.name);
        EXPECT_EQ(answers[i].status, step.status) << answers[i].output;
        EXPECT_EQ(answers[i].output, step.line + "\n");
        EXPECT_LT(answers[i].seconds, 2.0) << "the verdict within seconds";
        if (step.status != 0) {
            EXPECT_NE(result.output.find("\n" + step.line + "\n"), std::string::npos) << result.output;
        }
        // A character at 50 or 60 WPM takes well under a second.
        const std::string decoded = decodeMorse(marksBetween(trace, at[i] + 1.0, at[i + 1]));
        EXPECT_NE(decoded.find(step.keyed), std::string::npos) << decoded;
    }
    EXPECT_NE(result.output.find("\nLFKY.CFG reloaded\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("\nLFKY.CFG: new ports or key bytes take effect only after a restart\n"),
              std::string::npos)
        << result.output;
    for (const auto& line : trace) EXPECT_NE(line.port, 0x27A) << "nothing keyed on the new port";
    // The frequency search of the reload taken, and only of that one.
    std::vector<int> ratios;
    for (const auto& line : trace)
        if (line.port == 0x378 && (ratios.empty() || ratios.back() != line.value)) ratios.push_back(line.value);
    EXPECT_EQ(ratios, (std::vector<int>{132, 136}));
    EXPECT_EQ(lastValue(trace, 0x37A), 0);

    // The service manager heard each reload begin and end; a refused one says
    // why in the status, until one is taken.
    const std::string hardware = "; Keying: sim (simulated: nothing is keyed); tone: sim (simulated: silent)";
    const std::string oldStatus = "STATUS=AR: 50 WPM, 175000.1 Hz, ratio 132, tone 1325 Hz" + hardware;
    const std::string newStatus = "STATUS=KN: 60 WPM, 176000.9 Hz, ratio 136, tone 1293 Hz" + hardware;
    for (std::string& m : notify.received()) messages.push_back(std::move(m));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "READY=1\n" + oldStatus);
    std::vector<std::string> statuses;
    int reloading = 0;
    for (const std::string& m : messages) {
        if (m.rfind("RELOADING=1\nMONOTONIC_USEC=", 0) == 0) ++reloading;
        else if (m.find("STATUS=") != std::string::npos) statuses.push_back(m.substr(m.find("STATUS=")));
    }
    EXPECT_EQ(reloading, int(steps.size()));
    const auto has = [&](const std::string& status) {
        for (const auto& s : statuses)
            if (s == status) return true;
        return false;
    };
    EXPECT_TRUE(has(oldStatus + "; " + steps[0].line));
    EXPECT_TRUE(has(newStatus)) << "an accepted reload clears the refusal";
    EXPECT_EQ(statuses.back(), newStatus + "; " + steps.back().line);
}

// The reload command refuses what is no beacon's PID, or a run without the
// unit's runtime folder, before it signals anything; a PID nothing answers
// fails within its 10 s.
TEST(Reload, TheCommandRefusesWhatIsNoReloadItCanHearTheAnswerOf) {
    const pid_t bystander = ::fork();
    ASSERT_GE(bystander, 0);
    if (bystander == 0) {
        ::pause();
        ::_exit(0);
    }
    TempDir dir;
    const std::string runtime = dir.file("run");
    ASSERT_EQ(::mkdir(runtime.c_str(), 0750), 0);
    const std::string pid = std::to_string(bystander);
    struct Case {
        std::vector<std::string> arguments;
        bool runtime;  // RUNTIME_DIRECTORY set
        int status;
        std::string line;  // on standard error
    };
    const Case cases[] = {
        {{"--reload"}, true, 2, "lfbeacon: option '--reload' requires an argument"},
        {{"--reload", "1"}, true, 2, "lfbeacon --reload: \"1\" is no process id of a beacon"},
        {{"--reload", "-" + pid}, true, 2, "lfbeacon --reload: \"-" + pid + "\" is no process id of a beacon"},
        {{"--reload=12x"}, true, 2, "lfbeacon --reload: \"12x\" is no process id of a beacon"},
        {{"--reload", pid, "--check"}, true, 2, "lfbeacon: options '--reload' and '--check' cannot be combined"},
        {{"--reload", pid}, false, 2,
         "lfbeacon --reload: RUNTIME_DIRECTORY is not set: this is the service's ExecReload; elsewhere use kill -HUP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ProcessOptions options = inDirectory(dir, c.runtime ? std::vector<std::string>{"RUNTIME_DIRECTORY=" + runtime}
                                                            : std::vector<std::string>{});
        options.arguments = c.arguments;
        const ProcessResult result = runProcess(programPath("lfbeacon"), options);
        EXPECT_EQ(result.status, c.status) << result.errors;
        EXPECT_EQ(result.errors.substr(0, result.errors.find('\n')), c.line);
    }
    // Nothing was sent to the bystander, which SIGHUP would have ended.
    EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0);
    // A process that gives no verdict: the command fails in time.
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, nullptr, 0);
    const pid_t silent = ::fork();
    ASSERT_GE(silent, 0);
    if (silent == 0) {
        ::signal(SIGHUP, SIG_IGN);
        ::pause();
        ::_exit(0);
    }
    ProcessOptions options = inDirectory(dir, {"RUNTIME_DIRECTORY=" + runtime});
    options.arguments = {"--reload", std::to_string(silent)};
    const ProcessResult result = runProcess(programPath("lfbeacon"), options);
    ::kill(silent, SIGKILL);
    ::waitpid(silent, nullptr, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors, "lfbeacon --reload: no answer from the beacon (process " + std::to_string(silent) +
                                 ") within 10 s\n");
}

// At QRSS speeds a character lasts many minutes: the verdict still comes at
// once, checked inside the element under way, and the new settings wait for
// the key to come up. In FSK the carrier is on between characters: the
// reload lifts the key before the new ratio is written.
TEST(Reload, TheVerdictComesWithinSecondsInQrssAndARatioChangesOnlyWithTheKeyUp) {
    struct Case {
        const char* name;
        const char* speed;
        const char* keying;
        bool appliedSoon;  // the next character comes within the test
    };
    for (const Case& c : {Case{"QRSS, dots of 120 s", "0.01", "", false},
                          Case{"FSK, 20 WPM", "20", "LF_KEYING=fsk:4", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("LFKY.CFG", std::string("\" E\",1325,132,175000,") + c.speed + ",890,888,5,0,0\r\n");
        const std::string runtime = dir.file("run");
        ASSERT_EQ(::mkdir(runtime.c_str(), 0750), 0);
        ProcessOptions options =
            inDirectory(dir, {"LF_TRACE=" + dir.file("trace"), "LF_UNATTENDED=1", "RUNTIME_DIRECTORY=" + runtime,
                              "LF_TONE=wav:" + dir.file("tone.wav"), c.keying});
        Answer refused, accepted;
        double acceptedAt = 0;
        int step = 0;
        options.watch = [&](pid_t pid, double seconds) {
            if (step == 0 && seconds > 3) {
                dir.write("LFKY.CFG", "\" E\",1325,132,175000,1E-30,890,888,5,0,0\r\n");
                refused = reloadCommand(runtime, std::to_string(pid), dir);
                ++step;
            } else if (step == 1 && seconds > 4) {
                dir.write("LFKY.CFG", std::string("\" E\",1325,132,176000,") + c.speed + ",890,888,5,0,0\r\n");
                acceptedAt = seconds;
                accepted = reloadCommand(runtime, std::to_string(pid), dir);
                ++step;
            } else if (step == 2 && seconds > 6) {
                ::kill(pid, SIGTERM);
                ++step;
            }
        };
        const ProcessResult result = runProcess(programPath("lfbeacon"), options);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 128 + SIGTERM) << result.output;
        EXPECT_EQ(refused.status, 1) << refused.output;
        EXPECT_LT(refused.seconds, 2.0);
        EXPECT_EQ(accepted.status, 0) << accepted.output;
        EXPECT_LT(accepted.seconds, 2.0);
        const auto trace = parseTrace(dir.read("trace"));
        int lastKey = -1;
        bool newRatio = false;
        for (const auto& line : trace) {
            if (line.port == 0x37A) lastKey = line.value;
            if (line.port == 0x378 && line.value == 136) {
                newRatio = true;
                EXPECT_EQ(lastKey, 0) << "the ratio changed with the key down at " << line.seconds;
            }
        }
        EXPECT_EQ(newRatio, c.appliedSoon) << "QRSS: the dot under way is not cut for the new settings";
    }
}

TEST(MessageFile, IsReadAtStartUpAsRReadsItAndOneThatCannotBeReadIsRefused) {
    struct Case {
        const char* name;
        const char* contents;  // nullptr: no file
        int status;
        const char* line;      // in the output
    };
    const Case cases[] = {
        {"a message", "\"CQ TEST\"", 128 + SIGTERM, "\n CQ TEST AR\n"},
        {"missing", nullptr, 78, "cannot be read: File not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("LFKY.CFG", kStart);
        if (c.contents) dir.write("MSG.TXT", c.contents);
        ProcessOptions options = inDirectory(
            dir, {"LF_TRACE=" + dir.file("trace"), "LF_UNATTENDED=1", "LF_MESSAGE_FILE=MSG.TXT"});
        options.signalAfterSeconds = 4;
        options.signal = SIGTERM;
        const ProcessResult result = runProcess(programPath("lfbeacon"), options);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_NE(result.output.find(c.line), std::string::npos) << result.output;
        const std::string decoded = decodeMorse(keyIntervals(parseTrace(dir.read("trace")), 0x37A, 5));
        if (c.contents) {
            EXPECT_NE(decoded.find("CQ TEST AR"), std::string::npos) << decoded;
        } else {
            EXPECT_EQ(decoded, "") << "nothing keyed";
            EXPECT_NE(result.output.find("The message file MSG.TXT (LF_MESSAGE_FILE) in " + dir.path() +
                                         " cannot be read: File not found"),
                      std::string::npos)
                << result.output;
        }
    }
}

// Unattended, a device missing at start (a USB adapter, a parallel port the
// boot has not yet made) is waited for: one line and the service status say
// which, READY=1 ends the service's start, it looks again every 5 s and
// opens the device once it is there. A termination meanwhile ends it in
// order. The serial port is opened while the bus is built, before the signal
// watcher runs; the parallel port at the start-up's first use, after.
TEST(DeviceWait, AMissingDeviceIsWaitedForThenOpenedWhenItComes) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;  // PATH stands for the device
        int status;                           // once a plain file stands there
        const char* then;                     // the report then
    };
    const Case cases[] = {
        {"ppdev", {"LF_IO=ppdev", "LF_PARPORT=378:PATH"}, 1, "(port 378h): PPCLAIM: "},
        {"serial", {"LF_IO=serial", "LF_SERIAL=378:PATH"}, 78, "(port 378h) has no modem lines"},
    };
    for (const Case& c : cases) {
        for (const bool appears : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (appears ? ", then it appears" : ", then SIGTERM"));
            TempDir dir;
            dir.write("LFKY.CFG", kStart);
            const std::string device = dir.file("late-device");
            NotifySocket notify(dir.file("notify"));
            ASSERT_TRUE(notify.bound());
            std::vector<std::string> environment = {"LF_UNATTENDED=1", "LF_TONE=sim", notify.environment()};
            for (std::string entry : c.environment) {
                const auto at = entry.find("PATH");
                if (at != std::string::npos) entry.replace(at, 4, device);
                environment.push_back(entry);
            }
            ProcessOptions options = inDirectory(dir, environment);
            std::vector<std::string> messages;
            double endedAt = 0;
            options.watch = [&](pid_t pid, double seconds) {
                for (std::string& m : notify.received()) messages.push_back(std::move(m));
                if (endedAt == 0 && seconds > 7) {
                    endedAt = seconds;
                    if (appears) dir.write("late-device", "");
                    else ::kill(pid, SIGTERM);
                }
            };
            const auto start = std::chrono::steady_clock::now();
            const ProcessResult result = runProcess(programPath("lfbeacon"), options);
            const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            for (std::string& m : notify.received()) messages.push_back(std::move(m));
            ASSERT_FALSE(result.timedOut);
            const std::string waiting = "Waiting for a device, looking again every 5 s:";
            const std::string missing = device + " (port 378h) is missing: ";
            const auto line = result.output.find(waiting + "\n" + missing);
            EXPECT_NE(line, std::string::npos) << result.output;
            EXPECT_EQ(result.output.find(waiting, line + 2), std::string::npos) << "said once: " << result.output;
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.front().rfind("READY=1\nSTATUS=" + waiting + " " + missing, 0), 0u) << messages.front();
            if (appears) {
                EXPECT_EQ(result.status, c.status) << result.output;
                EXPECT_NE(result.output.find(device + " " + c.then), std::string::npos) << result.output;
                EXPECT_LT(taken, endedAt + 5 + 3) << "looked again within 5 s";
            } else {
                EXPECT_EQ(result.status, 128 + SIGTERM) << result.output;
                EXPECT_LT(taken, endedAt + 1) << "ended at once";
            }
        }
    }
}

// WATCHDOG=1 comes every quarter of the interval while the keying goes on,
// inside a QRSS dot of two minutes too, and stops while the process is
// stopped (SIGSTOP: nothing of it runs, so the service manager ends it). None
// for another process's watchdog (WATCHDOG_PID).
TEST(Watchdog, IsFedOnlyWhileTheKeyingMakesProgress) {
    struct Case {
        const char* name;
        const char* speed;
        const char* pid;  // WATCHDOG_PID: "" ours, else another's
        bool fed;
    };
    for (const Case& c : {Case{"20 WPM", "20", "", true}, Case{"QRSS, dots of 120 s", "0.01", "", true},
                          Case{"another process's watchdog", "20", "1", false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.write("LFKY.CFG", std::string("\" E\",1325,132,175000,") + c.speed + ",890,888,5,0,0\r\n");
        NotifySocket notify(dir.file("notify"));
        ASSERT_TRUE(notify.bound());
        std::vector<std::string> environment = {"LF_UNATTENDED=1", notify.environment(), "WATCHDOG_USEC=400000"};
        if (*c.pid) environment.push_back(std::string("WATCHDOG_PID=") + c.pid);
        ProcessOptions options = inDirectory(dir, environment);
        std::vector<double> fed;  // seconds of each WATCHDOG=1
        int step = 0;
        options.watch = [&](pid_t pid, double seconds) {
            for (const std::string& m : notify.received())
                if (m == "WATCHDOG=1") fed.push_back(seconds);
            if (step == 0 && seconds > 3) {
                ::kill(pid, SIGSTOP);
                ++step;
            } else if (step == 1 && seconds > 5) {
                ::kill(pid, SIGCONT);
                ++step;
            } else if (step == 2 && seconds > 7) {
                ::kill(pid, SIGTERM);
                ++step;
            }
        };
        const ProcessResult result = runProcess(programPath("lfbeacon"), options);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 128 + SIGTERM) << result.output;
        if (!c.fed) {
            EXPECT_TRUE(fed.empty()) << fed.size();
            continue;
        }
        const auto count = [&](double from, double to) {
            int n = 0;
            for (const double t : fed) n += t > from && t < to;
            return n;
        };
        // Every 0.1 s while it runs; a loaded machine may delay a few.
        EXPECT_GE(count(1.8, 3.0), 3) << "running";
        EXPECT_EQ(count(3.2, 5.0), 0) << "stopped";
        EXPECT_GE(count(5.5, 7.0), 3) << "running again";
    }
}

}  // namespace
}  // namespace lf::test
