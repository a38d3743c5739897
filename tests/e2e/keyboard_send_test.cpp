// Keyboard-send mode on a terminal: an Esc typed while a long character is
// still being keyed, with another key right behind it, reaches the beacon in
// one read with that key. It ends the mode, and the message is keyed again.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/pty.h"
#include "tests/support/trace.h"

namespace lf::test {
namespace {

constexpr std::uint16_t kControlPort = 0x37A;
constexpr std::uint8_t kKeyDown = 5;

const std::string kMarks = "\"TTTTTTTTTTTTTTTTTTTTTTTTTTTTTT\",1325,132,175000,13,890,888,5,0,0\r\n";

TEST(KeyboardSend, EscapeReadTogetherWithTheNextKeyEndsTheMode) {
    TempDir dir;
    dir.write("LFKY.CFG", kMarks);
    Pty pty;
    ASSERT_TRUE(pty.open());
    const std::string program = programPath("lfbeacon");
    const std::string trace = "LF_TRACE=" + dir.file("trace");
    const pid_t pid = pty.start(program, dir.path(), trace);
    ASSERT_GE(pid, 0);
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    const auto keyDowns = [&] {
        int n = 0;
        for (const TraceLine& line : parseTrace(dir.read("trace")))
            if (line.port == kControlPort && line.value == kKeyDown) ++n;
        return n;
    };
    // Drains the screen output until `until` holds or the time runs out.
    const auto runUntil = [&](double limit, const std::function<bool()>& until) {
        while (seconds() < limit && !until()) {
            pollfd p{pty.master(), POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                char buffer[4096];
                if (::read(pty.master(), buffer, sizeof buffer) <= 0) return false;
            }
        }
        return until();
    };
    const auto type = [&](const std::string& bytes) {
        ASSERT_EQ(::write(pty.master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };

    ASSERT_TRUE(runUntil(15, [&] { return keyDowns() > 0; })) << "never keyed";
    type("K");
    // In the mode nothing is keyed until a key is typed: a zero (five dashes).
    const double typedAt = seconds() + 0.5;
    runUntil(typedAt, [] { return false; });
    const int quiet = keyDowns();
    type("0");
    ASSERT_TRUE(runUntil(typedAt + 2, [&] { return keyDowns() >= quiet + 1; })) << "the zero is not keyed";
    type("\x1b");
    runUntil(seconds() + 0.1, [] { return false; });
    type("x");
    // After the zero's five dashes, the message's T's again.
    const bool messageAgain = runUntil(typedAt + 8, [&] { return keyDowns() >= quiet + 5 + 3; });
    ::kill(pid, SIGTERM);
    runUntil(seconds() + 3, [&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(messageAgain) << "still in keyboard-send mode after Esc";
}

}  // namespace
}  // namespace lf::test
