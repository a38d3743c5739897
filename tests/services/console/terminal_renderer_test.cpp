// Drawing the screen on a terminal, and the terminal's modes while it does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "services/console/terminal_renderer.h"
#include "tests/services/console/write_capture.h"
#include "tests/support/pty.h"

namespace lf {
namespace {

using test::WriteCapture;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Renderer : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("TERM");
        screen_.setObserver(&renderer_);
    }
    void TearDown() override { screen_.setObserver(nullptr); }

    /// What reached the terminal since the last call, once it all has.
    std::string drawn() {
        EXPECT_TRUE(renderer_.waitDrawn(5000));
        return capture_.all();
    }

    Screen screen_;
    WriteCapture capture_;
    TerminalRenderer renderer_{capture_.fd(), screen_};
};

TEST_F(Renderer, StartSetsColoursWindowAndHiddenCursorAndDrawsTheModel) {
    screen_.putChar('H');  // before the start: drawn by it
    screen_.setCell(25, 3, 201);
    EXPECT_TRUE(capture_.writes().empty());
    renderer_.start();
    const std::string w = drawn();
    EXPECT_EQ(w.rfind("\x1b[0;37;40m", 0), 0u);
    EXPECT_TRUE(contains(w, "\x1b[2J"));
    EXPECT_TRUE(contains(w, "\x1b[1;24r"));
    EXPECT_TRUE(contains(w, "\x1b[?25l"));
    EXPECT_TRUE(contains(w, "\x1b[1;1HH"));
    EXPECT_TRUE(contains(w, "\x1b[25;3H\u2554"));
    renderer_.start();  // already attached: nothing
    EXPECT_TRUE(drawn().empty());
}

TEST_F(Renderer, EachCharacterIsDrawnAtItsCell) {
    renderer_.start();
    drawn();
    screen_.setCursor(3, 10);
    screen_.putChar('A');  // the terminal's cursor is already there
    screen_.putChar(200);
    EXPECT_EQ(drawn(), "\x1b[3;10HA\u255A");
}

TEST_F(Renderer, AfterAResizeTheNextChangeRedrawsTheWholeModel) {
    renderer_.start();
    screen_.putChar('A');
    drawn();
    renderer_.noteResize();
    screen_.putChar('B');
    const std::string w = drawn();
    EXPECT_TRUE(contains(w, "\x1b[2J"));
    EXPECT_TRUE(contains(w, "\x1b[1;1HAB"));
    screen_.putChar('C');  // once only
    EXPECT_EQ(drawn(), "C");
}

TEST_F(Renderer, BatchIsDrawnAsOneChange) {
    renderer_.start();
    drawn();
    {
        Screen::Batch batch(screen_);
        for (char c : std::string("hello\r\nworld")) screen_.putChar(static_cast<std::uint8_t>(c));
        EXPECT_TRUE(drawn().empty()) << "nothing before the batch is complete";
    }
    EXPECT_EQ(drawn(), "hello\x1b[3;1Hworld");  // CR and LF: two rows down
}

TEST_F(Renderer, ScrollsOnlyTheWindowAndLeavesRow25) {
    screen_.setCell(25, 1, 'L');
    renderer_.start();
    drawn();
    screen_.setCursor(24, 1);
    screen_.newLine();
    const std::string w = drawn();
    EXPECT_TRUE(contains(w, "\x1b[24;1H\n"));
    EXPECT_FALSE(contains(w, "\x1b[25;"));
    EXPECT_FALSE(contains(w, "\x1b[2J"));
}

TEST_F(Renderer, ClearsTheWindowOrTheWholeScreen) {
    renderer_.start();
    drawn();
    screen_.putChar(12);
    EXPECT_TRUE(contains(drawn(), "\x1b[24;1H\x1b[2K\x1b[1J"));
    screen_.clearScreen();
    EXPECT_TRUE(contains(drawn(), "\x1b[2J"));
}

TEST_F(Renderer, CursorShapesAndBell) {
    renderer_.start();
    drawn();
    screen_.showCursor(CursorShape::underline);
    EXPECT_EQ(drawn(), "\x1b[4 q\x1b[?25h");
    screen_.showCursor(CursorShape::halfBlock);
    EXPECT_EQ(drawn(), "\x1b[2 q\x1b[?25h");
    screen_.hideCursor();
    EXPECT_EQ(drawn(), "\x1b[?25l");
    screen_.putChar(7);
    EXPECT_EQ(drawn(), "\a");
}

TEST_F(Renderer, LinuxConsoleGetsItsOwnCursorShapes) {
    ::setenv("TERM", "linux", 1);
    renderer_.start();
    drawn();
    screen_.showCursor(CursorShape::halfBlock);
    EXPECT_EQ(drawn(), "\x1b[?4c\x1b[?25h");
    renderer_.restore();
    EXPECT_TRUE(contains(capture_.all(), "\x1b[?0c"));
}

TEST_F(Renderer, RestoreLeavesTheCursorBelowTheLastUsedRowOnceAndMutesOutput) {
    renderer_.start();
    for (char c : std::string("one\r\ntwo\r\n\r\n")) screen_.putChar(static_cast<std::uint8_t>(c));
    drawn();
    renderer_.restore();
    EXPECT_EQ(capture_.all(), "\x1b[0m\x1b[r\x1b[?7h\x1b[?25h\x1b[0 q\x1b[3;1H\r\n");
    EXPECT_FALSE(renderer_.active());
    renderer_.restore();
    screen_.putChar('x');
    EXPECT_TRUE(drawn().empty());

    renderer_.start();  // resumes: the whole model again
    EXPECT_TRUE(contains(drawn(), "\x1b[3;1Htwo"));
}

TEST_F(Renderer, RestoreComesAfterEverythingDrawnBeforeIt) {
    renderer_.start();
    {
        // One change, so the capture (which keeps write boundaries) holds it
        // in one message.
        Screen::Batch batch(screen_);
        for (int i = 0; i < 2000; ++i) screen_.putChar(static_cast<std::uint8_t>('a' + i % 26));
        screen_.setCell(25, 80, 'E');
    }
    renderer_.restore();  // no wait for the drawing before it
    const std::string w = capture_.all();
    const auto last = w.find("\x1b[25;80HE");
    ASSERT_NE(last, std::string::npos) << "the final screen is drawn in full";
    EXPECT_EQ(w.find("\x1b[0m\x1b[r"), w.size() - std::string("\x1b[0m\x1b[r\x1b[?7h\x1b[?25h\x1b[0 q\x1b[25;1H\r\n").size())
        << "and the terminal put back after it";
}

TEST_F(Renderer, RestoreOfAnEmptyScreenHomesTheCursor) {
    renderer_.start();
    drawn();
    renderer_.restore();
    const std::string w = capture_.all();
    EXPECT_EQ(w.substr(w.size() - 3), "\x1b[H");
}

// A terminal that stops taking output (a stalled remote session) must not
// hold the program: the model goes on, and once the terminal takes output
// again, what it missed reaches it (as a whole redraw when it fell far behind).
TEST(StalledTerminal, TheProgramGoesOnAndTheTerminalCatchesUp) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int small = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Screen screen;
    TerminalRenderer renderer(fds[0], screen);
    screen.setObserver(&renderer);
    renderer.start();
    // Nobody reads: far more than the terminal takes, and more than the
    // renderer keeps for it. Drawing synchronously this would never end.
    for (int i = 0; i < 200000; ++i) screen.putChar(static_cast<std::uint8_t>('a' + i % 26));
    screen.setCell(25, 1, 'Z');
    screen.putChar('!');
    EXPECT_FALSE(renderer.waitDrawn(0));
    // The reader comes back.
    char buffer[65536];
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    std::string after;
    for (int i = 0; i < 1000 && !(renderer.waitDrawn(5) && ::read(fds[1], buffer, 0) == 0 && after.size() > 0); ++i) {
        for (ssize_t n; (n = ::read(fds[1], buffer, sizeof buffer)) > 0;)
            after.append(buffer, static_cast<std::size_t>(n));
    }
    for (ssize_t n; (n = ::read(fds[1], buffer, sizeof buffer)) > 0;) after.append(buffer, static_cast<std::size_t>(n));
    EXPECT_TRUE(renderer.waitDrawn(0));
    EXPECT_LT(after.size(), 200000u) << "not every change of the stall";
    EXPECT_NE(after.find("\x1b[2J"), std::string::npos) << "a full redraw";
    EXPECT_NE(after.find("\x1b[25;1HZ"), std::string::npos) << "what the terminal missed is drawn";
    EXPECT_EQ(after.back(), '!') << "up to the last change";
    screen.setObserver(nullptr);
    renderer.restore();
    ::close(fds[0]);
    ::close(fds[1]);
}

std::string readAvailable(int fd) {
    std::string all;
    char buffer[4096];
    for (;;) {
        struct pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) return all;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return all;
        all.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string unwrapped(std::string text) {
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, " ");
    return text;
}

void setSize(int fd, int rows, int columns) {
    struct winsize size {};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    ASSERT_EQ(::ioctl(fd, TIOCSWINSZ, &size), 0);
}

TEST(SmallTerminal, NoticeWhileTooSmallThenTheWholeScreenAtOnce) {
    test::Pty pty;
    ASSERT_TRUE(pty.open());
    ::unsetenv("TERM");
    Screen screen;
    TerminalRenderer renderer(pty.slave(), screen);
    screen.setObserver(&renderer);
    setSize(pty.slave(), 20, 60);
    screen.putChar('H');
    renderer.start();
    std::string out = readAvailable(pty.master());
    EXPECT_TRUE(contains(unwrapped(out), "The screen needs a terminal of 80 columns by 24 rows; this one has 60 by 20."))
        << out;
    EXPECT_FALSE(contains(out, "\x1b[1;24r")) << "no screen drawn";
    // Wrapped to the width: no line of the notice is longer than 60.
    std::size_t from = out.find("The screen");
    ASSERT_NE(from, std::string::npos);
    for (std::size_t end; (end = out.find("\r\n", from)) != std::string::npos; from = end + 2)
        EXPECT_LE(end - from, 60u);

    // The model goes on underneath; nothing of it reaches the small terminal.
    screen.putChar('I');
    EXPECT_EQ(readAvailable(pty.master()), "");

    setSize(pty.slave(), 22, 100);  // taller but still too short
    renderer.noteResize();
    renderer.refreshIfResized();
    out = readAvailable(pty.master());
    EXPECT_TRUE(contains(unwrapped(out), "this one has 100 by 22.")) << out;

    setSize(pty.slave(), 25, 80);
    renderer.noteResize();
    renderer.refreshIfResized();
    out = readAvailable(pty.master());
    EXPECT_TRUE(contains(out, "\x1b[1;24r")) << out;
    EXPECT_TRUE(contains(out, "\x1b[1;1HHI")) << "the whole model, what came meanwhile included";
    screen.putChar('J');
    EXPECT_EQ(readAvailable(pty.master()), "J");
    renderer.restore();
    screen.setObserver(nullptr);
}

// 24 rows show 24 of the 25: rows 1-24 (the text window, where the cursor
// always is), or rows 2-25 while row 25 holds something and the cursor is
// below row 1; the last row carries a notice for a while, once.
TEST(ShortTerminal, ShowsTheTextWindowOrRows2To25WithANoticeOnce) {
    test::Pty pty;
    ASSERT_TRUE(pty.open());
    ::unsetenv("TERM");
    Screen screen;
    TerminalRenderer renderer(pty.slave(), screen);
    renderer.setShortTerminalNoticeMs(300);
    screen.setObserver(&renderer);
    setSize(pty.slave(), 24, 80);
    screen.putChar('H');
    renderer.start();
    const std::string notice = std::string("\x1b[24;1H\x1b[7m") + TerminalRenderer::shortTerminalNotice();
    std::string out = readAvailable(pty.master());
    EXPECT_FALSE(contains(out, "The screen needs")) << out;
    EXPECT_TRUE(contains(out, "\x1b[1;24r")) << out;
    EXPECT_TRUE(contains(out, "\x1b[1;1HH")) << out;
    EXPECT_FALSE(contains(out, "\x1b[25;")) << out;
    EXPECT_TRUE(contains(out, notice)) << out;

    // What is written on the notice's row is drawn, and the notice over it
    // again while it stands; a scroll takes the notice up with the text, so
    // the row above is drawn from the model again.
    screen.setCursor(23, 1);
    screen.putChar('Y');
    screen.setCursor(24, 1);
    screen.putChar('Z');
    out = readAvailable(pty.master());
    EXPECT_TRUE(contains(out, "\x1b[24;1HZ" + notice)) << out;
    screen.newLine();
    out = readAvailable(pty.master());
    EXPECT_TRUE(contains(out, "\x1b[24;1H\n\x1b[23;1H\x1b[2KZ" + notice)) << out;

    // Its time up, the row is the model's again, with or without a change.
    ::usleep(400000);
    renderer.refreshIfResized();
    out = readAvailable(pty.master());
    EXPECT_TRUE(contains(out, "\x1b[24;1H\x1b[2K")) << out;
    EXPECT_FALSE(contains(out, "\x1b[7m")) << out;

    // Row 25 with the cursor below row 1: rows 2-25, the window's scroll
    // region one row shorter; model row r on terminal row r - 1.
    screen.setCursor(1, 5);
    screen.putChar('T');
    readAvailable(pty.master());
    screen.setCursor(5, 1);
    screen.setCell(25, 1, 'K');
    out = readAvailable(pty.master());
    EXPECT_TRUE(contains(out, "\x1b[2J\x1b[1;23r")) << out;
    EXPECT_TRUE(contains(out, "\x1b[24;1HK")) << out;
    EXPECT_TRUE(contains(out, "\x1b[22;1HZ")) << "model row 23: " << out;
    EXPECT_FALSE(contains(out, "T")) << "model row 1 is out of the view: " << out;
    EXPECT_FALSE(contains(out, "\x1b[7m")) << "the notice comes once: " << out;
    EXPECT_TRUE(out.size() >= 6 && out.substr(out.size() - 6) == "\x1b[4;1H") << "the cursor on model row 5: " << out;
    screen.setCursor(24, 1);
    screen.newLine();
    out = readAvailable(pty.master());
    EXPECT_TRUE(contains(out, "\x1b[23;1H\n")) << out;
    EXPECT_FALSE(contains(out, "\x1b[2J")) << out;

    // The cursor on row 1 (a form feed homes it) brings rows 1-24 back.
    screen.putChar(12);
    out = readAvailable(pty.master());
    EXPECT_TRUE(contains(out, "\x1b[1;24r")) << out;
    EXPECT_FALSE(contains(out, "\x1b[24;1HK")) << out;

    // The shell goes on below the last row the terminal shows.
    renderer.restore();
    out = readAvailable(pty.master());
    EXPECT_TRUE(out.size() >= 9 && out.substr(out.size() - 9) == "\x1b[24;1H\r\n") << out;
    screen.setObserver(nullptr);
}

TEST(ShortTerminal, TheNoticeComesWhenATerminalIsFirstMadeShortAndLeavesWhenItGrows) {
    test::Pty pty;
    ASSERT_TRUE(pty.open());
    ::unsetenv("TERM");
    Screen screen;
    TerminalRenderer renderer(pty.slave(), screen);
    screen.setObserver(&renderer);
    setSize(pty.slave(), 25, 80);
    renderer.start();
    EXPECT_FALSE(contains(readAvailable(pty.master()), "\x1b[7m"));
    const auto resize = [&](int rows) {
        setSize(pty.slave(), rows, 80);
        renderer.noteResize();
        renderer.refreshIfResized();
        return readAvailable(pty.master());
    };
    EXPECT_TRUE(contains(resize(24), TerminalRenderer::shortTerminalNotice()));
    std::string out = resize(30);
    EXPECT_TRUE(contains(out, "\x1b[1;24r")) << out;
    EXPECT_FALSE(contains(out, "\x1b[7m")) << "a tall terminal has no notice: " << out;
    EXPECT_FALSE(contains(resize(24), "\x1b[7m")) << "once a run";
    renderer.restore();
    screen.setObserver(nullptr);
}

TEST(RawMode, TerminalModesAreSetAndRestored) {
    const test::Pty pty;
    ASSERT_TRUE(pty.open());
    const int slave = pty.slave();
    struct termios before {};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);

    {
        Screen screen;
        TerminalRenderer renderer(slave, screen);
        renderer.start();
        struct termios raw {};
        ASSERT_EQ(::tcgetattr(slave, &raw), 0);
        EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
        EXPECT_FALSE(raw.c_iflag & (IXON | ICRNL));
        EXPECT_FALSE(raw.c_oflag & OPOST);
        renderer.restore();
    }
    struct termios after {};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

// A program that reads no keys lets the terminal's signal keys work, and
// leaves nothing typed for the shell: neither while it runs nor at its end.
// One that reads keys leaves the terminal's input alone.
TEST(RawMode, WithNoKeysReadTheSignalKeysWorkAndTypedKeysAreDiscarded) {
    for (const bool noKeysRead : {true, false}) {
        SCOPED_TRACE(noKeysRead ? "no keys read" : "keys read");
        const test::Pty pty;
        ASSERT_TRUE(pty.open());
        Screen screen;
        TerminalRenderer renderer(pty.slave(), screen);
        renderer.setNoKeysRead(noKeysRead);
        renderer.start();
        struct termios raw {};
        ASSERT_EQ(::tcgetattr(pty.slave(), &raw), 0);
        EXPECT_EQ((raw.c_lflag & ISIG) != 0, noKeysRead);
        EXPECT_EQ((raw.c_lflag & NOFLSH) != 0, noKeysRead) << "what is drawn is not thrown away by a Ctrl-C";
        EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO));
        const auto typed = [&](const std::string& bytes) {
            ASSERT_EQ(::write(pty.master(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            for (int i = 0; i < 100 && pty.unread() < static_cast<int>(bytes.size()); ++i) ::usleep(1000);
        };
        typed("QY\r");
        renderer.discardTyped();
        EXPECT_EQ(pty.unread(), noKeysRead ? 0 : 3);
        typed("ls\r");
        renderer.restore();
        if (noKeysRead) EXPECT_EQ(pty.unread(), 0);
        else EXPECT_GT(pty.unread(), 0) << "left for whoever reads the terminal next";
        readAvailable(pty.master());
    }
}

}  // namespace
}  // namespace lf
