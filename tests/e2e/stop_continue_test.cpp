// Stop and continue as a shell or a service manager sends them: a
// termination while stopped ends the beacon on continue without a key-down
// or a tone in between, and a continue that comes before the beacon has
// carried out its stop cancels it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/trace.h"

namespace lf::test {
namespace {

constexpr std::uint16_t kControlPort = 0x37A;
constexpr std::uint16_t kSpeakerPort = 0x61;
constexpr std::uint8_t kKeyDown = 5;
constexpr std::uint8_t kSpeakerBits = 0x03;

const std::string kMarks = "\"TTTTTTTTTTTTTTTTTTTTTTTTTTTTTT\",1325,132,175000,13,890,888,5,0,0\r\n";

char processState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(") ");
    return close == std::string::npos ? '?' : text[close + 2];
}

bool waitForState(pid_t pid, char state, int milliseconds) {
    for (int waited = 0; waited < milliseconds; ++waited) {
        if (processState(pid) == state) return true;
        ::usleep(1000);
    }
    return false;
}

// The beacon in `dir`, with `act` run once it first keys down; then it is
// left to end (act sends the end).
ProcessResult runBeacon(const TempDir& dir, const std::function<void(pid_t)>& act,
                        const std::string& configuration = kMarks, std::vector<std::string> environment = {}) {
    dir.write("LFKY.CFG", configuration);
    environment.push_back("LF_TRACE=" + dir.file("trace"));
    ProcessOptions options = inDirectory(dir, std::move(environment));
    options.closeInputAtEnd = false;
    options.timeoutSeconds = 60;
    bool done = false;
    options.watch = [&](pid_t pid, double) {
        if (done || lastValue(parseTrace(dir.read("trace")), kControlPort) != kKeyDown) return;
        done = true;
        act(pid);
    };
    return runProcess(programPath("lfbeacon"), options);
}

TEST(StopAndContinue, TerminationWhileStoppedEndsWithoutKeyingOrSoundingAgain) {
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        TempDir dir;
        std::string atStop;
        bool stopped = false;
        const ProcessResult result = runBeacon(dir, [&](pid_t pid) {
            ::kill(pid, SIGTSTP);
            stopped = waitForState(pid, 'T', 3000);
            atStop = dir.read("trace");
            ::kill(pid, SIGTERM);
            ::usleep(50000);
            ::kill(pid, SIGCONT);
        });
        ASSERT_FALSE(result.timedOut);
        ASSERT_TRUE(stopped);
        EXPECT_EQ(result.status, 128 + SIGTERM);
        const std::string trace = dir.read("trace");
        ASSERT_GE(trace.size(), atStop.size());
        for (const TraceLine& line : parseTrace(trace.substr(atStop.size()))) {
            EXPECT_FALSE(line.port == kControlPort && line.value == kKeyDown) << "keyed at " << line.seconds;
            EXPECT_FALSE(line.port == kSpeakerPort && (line.value & kSpeakerBits) == kSpeakerBits)
                << "tone at " << line.seconds;
        }
        EXPECT_EQ(lastValue(parseTrace(trace), kControlPort), 0);
    }
}

TEST(StopAndContinue, QuickContinueCancelsTheStop) {
    // Gaps between SIGTSTP and SIGCONT, in microseconds: a shell's quick fg,
    // a service manager's freeze and thaw.
    const int gaps[] = {0, 200, 1000, 2000, 3000, 5000, 8000, 12000};
    constexpr int kRounds = 4;
    TempDir dir;
    int pairs = 0;
    int stoppedForGood = 0;
    const ProcessResult result = runBeacon(dir, [&](pid_t pid) {
        for (int round = 0; round < kRounds; ++round) {
            for (const int gap : gaps) {
                ::kill(pid, SIGTSTP);
                if (gap > 0) ::usleep(static_cast<useconds_t>(gap));
                ::kill(pid, SIGCONT);
                ++pairs;
                // A stop carried out after its continue would last for good.
                ::usleep(250000);
                if (processState(pid) == 'T') {
                    ++stoppedForGood;
                    ADD_FAILURE() << "stopped for good after a gap of " << gap << " us";
                    ::kill(pid, SIGCONT);
                }
            }
        }
        ::kill(pid, SIGTERM);
    });
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(pairs, kRounds * static_cast<int>(std::size(gaps)));
    EXPECT_EQ(stoppedForGood, 0);
    EXPECT_EQ(result.status, 128 + SIGTERM);
    EXPECT_EQ(lastValue(parseTrace(dir.read("trace")), kControlPort), 0);
}

bool keyedDown(const std::string& trace) {
    for (const TraceLine& line : parseTrace(trace))
        if (line.port == kControlPort && line.value == kKeyDown) return true;
    return false;
}

TEST(StopAndContinue, HangupWhileStoppedEndsOrReloadsAsItDoesWhileRunning) {
    // A short cycle, so a reload between two cycles comes soon.
    const std::string quick = "\" AR\",1325,132,175000,100,890,888,5,0,0\r\n";
    struct Case {
        const char* what;
        bool unattended;
    };
    for (const Case& c : {Case{"at a terminal SIGHUP ends it", false}, Case{"unattended SIGHUP reloads", true}}) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string atStop;
        bool stopped = false;
        bool keyedAgain = false;
        const ProcessResult result = runBeacon(
            dir,
            [&](pid_t pid) {
                ::kill(pid, SIGTSTP);
                stopped = waitForState(pid, 'T', 3000);
                atStop = dir.read("trace");
                ::kill(pid, SIGHUP);
                ::usleep(50000);
                ::kill(pid, SIGCONT);
                if (!c.unattended) return;
                for (int waited = 0; waited < 5000 && !keyedAgain; waited += 10) {
                    ::usleep(10000);
                    const std::string trace = dir.read("trace");
                    keyedAgain = trace.size() > atStop.size() && keyedDown(trace.substr(atStop.size()));
                }
                ::usleep(1500000);  // past the end of the cycle under way, where the reload is done
                ::kill(pid, SIGTERM);
            },
            quick, c.unattended ? std::vector<std::string>{"LF_UNATTENDED=1"} : std::vector<std::string>{});
        ASSERT_FALSE(result.timedOut);
        ASSERT_TRUE(stopped);
        const std::string trace = dir.read("trace");
        ASSERT_GE(trace.size(), atStop.size());
        if (c.unattended) {
            EXPECT_TRUE(keyedAgain) << "it runs on after the continue";
            EXPECT_EQ(result.status, 128 + SIGTERM) << result.output;
            EXPECT_NE(result.output.find("\nLFKY.CFG reloaded\n"), std::string::npos) << result.output;
        } else {
            EXPECT_EQ(result.status, 128 + SIGHUP);
            EXPECT_FALSE(keyedDown(trace.substr(atStop.size()))) << "keyed again before it ended";
        }
        EXPECT_EQ(lastValue(parseTrace(trace), kControlPort), 0);
    }
}


// A termination that comes while the beacon carries out a stop (it lifts
// the key, stops the tone, gives the terminal back, then stops itself, a few
// milliseconds in all) or just after: the beacon ends in order with 128 +
// SIGTERM, at once or on the continue, however long it was stopped. The
// continue comes after longer than the 2-s grace a running program gets.
TEST(StopAndContinue, TerminationDuringTheStopSequenceEndsInOrder) {
    // Microseconds between SIGTSTP and SIGTERM: how long the sequence takes
    // depends on the machine's load, so the gaps reach past its usual end.
    const int gaps[] = {0, 1000, 2000, 3000, 4000, 5000, 6000, 8000, 10000, 15000, 20000};
    for (const int gap : gaps) {
        SCOPED_TRACE("SIGTERM " + std::to_string(gap) + " us after SIGTSTP");
        TempDir dir;
        bool stopped = false;
        const ProcessResult result = runBeacon(dir, [&](pid_t pid) {
            ::kill(pid, SIGTSTP);
            if (gap > 0) ::usleep(static_cast<useconds_t>(gap));
            ::kill(pid, SIGTERM);
            ::usleep(100000);
            stopped = processState(pid) == 'T';
            if (!stopped) return;
            ::usleep(2500000);
            ::kill(pid, SIGCONT);
        });
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 128 + SIGTERM) << (stopped ? "stopped, then continued" : "never stopped");
        EXPECT_EQ(lastValue(parseTrace(dir.read("trace")), kControlPort), 0);
    }
}

}  // namespace
}  // namespace lf::test
