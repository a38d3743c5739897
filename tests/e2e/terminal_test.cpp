// The programs on a terminal as a user's shell gives it: unattended, where
// Ctrl-C ends the beacon and nothing typed is left for the shell; on an 80x24
// terminal, where both programs run and take keys; and on one too small for
// the screen, where keys typed blind under the size notice do nothing.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/pty.h"
#include "tests/support/trace.h"

namespace lf::test {
namespace {

constexpr std::uint16_t kControlPort = 0x37A;
constexpr std::uint16_t kSpeakerPort = 0x61;
constexpr std::uint8_t kKeyDown = 5;
constexpr std::uint8_t kSpeakerBits = 0x03;

const std::string kMarks = "\"TTTTTTTTTTTTTTTTTTTTTTTTTTTTTT\",1325,132,175000,13,890,888,5,0,0\r\n";

// One program on a pty of a given size, its screen output collected.
class Session {
public:
    Session(const std::string& program, int rows, int columns, std::vector<std::string> settings = {}) {
        dir_.write("LFKY.CFG", kMarks);
        ok_ = pty_.open() && pty_.setSize(rows, columns);
        if (!ok_) return;
        ::tcgetattr(pty_.slave(), &before_);
        settings.push_back("LF_TRACE=" + dir_.file("trace"));
        settings_ = settings;  // putenv keeps pointers into them in the child
        pid_ = pty_.start(programPath(program), dir_.path(), settings_);
        ok_ = pid_ > 0;
    }
    ~Session() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool ok() const { return ok_; }
    const Pty& pty() const { return pty_; }
    const struct termios& modesBefore() const { return before_; }
    std::vector<TraceLine> trace() const { return parseTrace(dir_.read("trace")); }
    bool everKeyed() const {
        for (const TraceLine& line : trace())
            if (line.port == kControlPort && line.value == kKeyDown) return true;
        return false;
    }
    /// The screen output as words: a whole redraw skips blank cells, and a
    /// notice wraps; so every sequence and line break is a blank, and blanks
    /// are one. What is looked for is taken the same way.
    std::string shown() const { return words(screen_); }
    std::size_t shownSize() const { return screen_.size(); }
    std::string shownSince(std::size_t from) const { return words(screen_.substr(std::min(from, screen_.size()))); }
    static std::string words(const std::string& bytes) {
        std::string out;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            char c = bytes[i];
            if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                for (i += 2; i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7e); ++i) {
                }
                c = ' ';
            }
            if (c == '\r' || c == '\n') c = ' ';
            if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
            out += c;
        }
        return out;
    }

    /// Drains the screen output until `until` holds or `seconds` pass.
    bool runFor(double seconds, const std::function<bool()>& until = [] { return false; }) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end && !until()) {
            pollfd p{pty_.master(), POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(pty_.master(), buffer, sizeof buffer);
                if (n > 0) screen_.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return until();
    }
    bool waitShown(const std::string& text, double seconds) {
        return runFor(seconds, [&] { return shows(text); });
    }
    bool shows(const std::string& text) const { return shown().find(words(text)) != std::string::npos; }
    bool showsSince(std::size_t from, const std::string& text) const {
        return shownSince(from).find(words(text)) != std::string::npos;
    }
    void type(const std::string& bytes) const {
        ASSERT_EQ(::write(pty_.master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    bool running() {
        if (ended_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        ended_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    /// Waits up to `seconds` for the end; the exit status, or -1.
    int waitEnd(double seconds) {
        runFor(seconds, [&] { return !running(); });
        runFor(0.1);
        return ended_ ? status_ : -1;
    }

private:
    TempDir dir_;
    Pty pty_;
    std::vector<std::string> settings_;
    struct termios before_ {};
    pid_t pid_ = -1;
    bool ok_ = false;
    bool ended_ = false;
    int status_ = -1;
    std::string screen_;
};

TEST(TerminalUnattended, CtrlCEndsItInOrderAndNothingTypedIsLeftForTheShell) {
    Session beacon("lfbeacon", 25, 80, {"LF_UNATTENDED=1"});
    ASSERT_TRUE(beacon.ok());
    ASSERT_TRUE(beacon.runFor(15, [&] { return beacon.everKeyed(); })) << "never keyed";
    ASSERT_TRUE(beacon.waitShown("SIGHUP reads LFKY.CFG again", 5)) << beacon.shown();
    // No command is offered that is not read.
    EXPECT_TRUE(beacon.shows("NO KEYBOARD COMMANDS: LF_UNATTENDED is set, no key is read"));
    EXPECT_TRUE(beacon.shows("Ctrl-C at its terminal or SIGTERM ends the beacon"));
    EXPECT_FALSE(beacon.shows("Q = Quit"));

    // Keys do nothing, and do not pile up for whoever reads the terminal next.
    beacon.type("QY\rhello");
    beacon.runFor(1.5);
    EXPECT_TRUE(beacon.running()) << "a typed Q Y Enter quit";
    EXPECT_TRUE(beacon.runFor(2, [&] { return beacon.pty().unread() == 0; })) << beacon.pty().unread() << " bytes unread";

    beacon.type("abc\x03");
    EXPECT_EQ(beacon.waitEnd(5), 128 + SIGINT);
    EXPECT_EQ(beacon.pty().unread(), 0) << "typed keys left for the shell";
    const auto trace = beacon.trace();
    EXPECT_EQ(lastValue(trace, kControlPort), 0) << "key left down";
    EXPECT_EQ(lastValue(trace, kSpeakerPort) & kSpeakerBits, 0) << "tone left on";
    struct termios after {};
    ASSERT_EQ(::tcgetattr(beacon.pty().slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, beacon.modesBefore().c_lflag);
    EXPECT_EQ(after.c_iflag, beacon.modesBefore().c_iflag);
}

// The terminal size most terminals and SSH sessions start with: the screen
// shows (with a notice on its last row for a while), and keys work.
TEST(Terminal24Rows, BothProgramsRunAndTakeKeys) {
    {
        SCOPED_TRACE("lfbeacon");
        Session beacon("lfbeacon", 24, 80);
        ASSERT_TRUE(beacon.ok());
        ASSERT_TRUE(beacon.waitShown("S = Save current configuration to disk;  Q = Quit", 15)) << beacon.shown();
        EXPECT_FALSE(beacon.shows("The screen needs"));
        EXPECT_TRUE(beacon.shows("24 rows: the screen shows rows 1-24"));
        ASSERT_TRUE(beacon.runFor(10, [&] { return beacon.everKeyed(); })) << "never keyed";
        beacon.type("Q");
        ASSERT_TRUE(beacon.waitShown("Quit and exit to DOS? (Y for yes)?", 10)) << beacon.shown();
        beacon.type("Y\r");
        EXPECT_EQ(beacon.waitEnd(5), 0);
        EXPECT_EQ(lastValue(beacon.trace(), kControlPort), 0);
    }
    {
        SCOPED_TRACE("lftune");
        Session tune("lftune", 24, 80);
        ASSERT_TRUE(tune.ok());
        ASSERT_TRUE(tune.waitShown("Enter the number corresponding to your choice", 10)) << tune.shown();
        EXPECT_FALSE(tune.shows("The screen needs"));
        tune.type("1\rC\r");
        ASSERT_TRUE(tune.waitShown("Enter the desired frequency in Hz", 5)) << tune.shown();
        tune.type("175000\r");
        ASSERT_TRUE(tune.waitShown("Press any key to change frequency", 5)) << tune.shown();
        EXPECT_TRUE(tune.shows("Desired Frequency = 175000   Actual frequency = 175000.1")) << tune.shown();
        const std::size_t before = tune.shownSize();
        tune.type("k");
        ASSERT_TRUE(tune.runFor(5, [&] {
            return tune.showsSince(before, "Enter the desired frequency in Hz");
        }));
        tune.type("\x03");  // Ctrl-C at the question ends it
        ASSERT_TRUE(tune.waitShown("Hit any key to return to system", 5)) << tune.shown();
        tune.runFor(0.5);  // keys typed before the wait are flushed
        tune.type("x");
        EXPECT_EQ(tune.waitEnd(5), 0);
    }
}

TEST(SmallTerminal, KeysTypedUnderTheSizeNoticeAreNotActedOn) {
    Session beacon("lfbeacon", 20, 60);
    ASSERT_TRUE(beacon.ok());
    ASSERT_TRUE(beacon.waitShown("The screen needs a terminal of 80 columns by 24 rows; this one has 60 by 20.", 15))
        << beacon.shown();
    ASSERT_TRUE(beacon.runFor(10, [&] { return beacon.everKeyed(); })) << "never keyed";
    beacon.type("Q");
    beacon.runFor(1.5);
    beacon.type("Y\r");
    beacon.runFor(2);
    EXPECT_TRUE(beacon.running()) << "Q Y Enter typed blind quit the beacon";
    EXPECT_FALSE(beacon.shows("Quit and exit"));

    // Made large enough, the screen returns and keys work again.
    const std::size_t before = beacon.shownSize();
    ASSERT_TRUE(beacon.pty().setSize(24, 80));
    ASSERT_TRUE(beacon.runFor(5, [&] {
        return beacon.showsSince(before, "AVAILABLE KEYBOARD COMMANDS:");
    })) << beacon.shownSince(before);
    EXPECT_FALSE(beacon.showsSince(before, "Quit and exit"));
    beacon.type("Q");
    ASSERT_TRUE(beacon.waitShown("Quit and exit to DOS? (Y for yes)?", 10)) << beacon.shown();
    beacon.type("Y\r");
    EXPECT_EQ(beacon.waitEnd(5), 0);
}

}  // namespace
}  // namespace lf::test
