// The type-ahead queue, pollKey, and the two host key sources.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "services/console/keys.h"
#include "services/console/terminal.h"
#include "tests/services/console/input_fixture.h"
#include "tests/support/pty.h"

namespace lf::test {
namespace {

class KeyboardTest : public ConsoleInputTest {};

// A source that is still connected but has nothing to give.
class SilentSource : public KeySource {
public:
    void pump(std::vector<Key>&) override {}
    bool wait(std::vector<Key>&, int timeoutMs) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 5)));
        return true;
    }
};

struct PollCase {
    Key key;
    std::string text;
};

TEST_F(KeyboardTest, PollKeyGivesTheCharacterOrZeroAndTheScanCode) {
    keyboard().setSource(std::make_unique<SilentSource>());
    const PollCase cases[] = {
        {kUp, std::string("\0\x48", 2)},   {kEsc, "\x1b"},
        {kCtrlC, "\x03"},                  {kEnter, "\r"},
        {kBackspace, "\b"},                {Key::character('F'), "F"},
        {kF1, std::string("\0\x3b", 2)},   {kHome, std::string("\0\x47", 2)},
        {kAltA, std::string("\0\x1e", 2)}, {Key::extended(133), std::string("\0\x85", 2)},
    };
    for (const PollCase& c : cases) {
        keyboard().push(c.key);
        EXPECT_EQ(pollKey(), c.text);
        EXPECT_EQ(pollKey(), "");
    }
}

TEST_F(KeyboardTest, PollKeyDropsCtrlBreak) {
    keyboard().setSource(std::make_unique<SilentSource>());
    press({Key::breakKey()});
    EXPECT_EQ(pollKey(), "");
    press({Key::breakKey(), Key::breakKey(), Key::character('x')});
    EXPECT_EQ(pollKey(), "x");
    EXPECT_EQ(pollKey(), "");
}

TEST_F(KeyboardTest, TypeAheadKeepsItsOrder) {
    type("ab\nc");
    press({kUp});
    std::string got;
    Key k;
    while (keyboard().take(k)) got += k.code ? std::to_string(k.code) + " " : "0," + std::to_string(k.scan) + " ";
    EXPECT_EQ(got, "97 98 13 99 0,72 ");
}

TEST_F(KeyboardTest, FlushDiscardsEveryWaitingKey) {
    type("abc");
    keyboard().flush();
    Key k;
    EXPECT_FALSE(keyboard().take(k));
}

TEST_F(KeyboardTest, EndOfInputEndsTheProgramInOrderOnceTheQueueIsEmpty) {
    type("q");
    EXPECT_EQ(pollKey(), "q");
    try {
        (void)pollKey();
        FAIL() << "pollKey returned at the end of the input";
    } catch (const ProgramEnd& end) {
        EXPECT_EQ(end.kind, EndKind::Orderly);
        EXPECT_EQ(end.status, kExitOk);
    }
    try {
        (void)keyboard().waitKey();
        FAIL() << "waitKey returned at the end of the input";
    } catch (const ProgramEnd& end) {
        EXPECT_EQ(end.kind, EndKind::Orderly);
    }
}

TEST_F(KeyboardTest, WaitKeySeesAKeyPushedByAnotherThread) {
    keyboard().setSource(std::make_unique<SilentSource>());
    std::thread signalThread([] { keyboard().push(Key::breakKey()); });
    const Key k = keyboard().waitKey();
    signalThread.join();
    EXPECT_TRUE(k.ctrlBreak);
}

// The two ends of a pipe, closed on destruction.
class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
    ~Pipe() {
        closeWriter();
        ::close(fds_[0]);
    }
    int reader() const { return fds_[0]; }
    void write(const std::string& bytes) { ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    void closeWriter() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

std::string codes(const std::vector<Key>& keys) {
    std::string s;
    for (const Key& k : keys) s += k.code ? std::to_string(k.code) + " " : "0," + std::to_string(k.scan) + " ";
    return s;
}

TEST(RedirectedKeySource, LineEndsAreEnterAndOtherBytesTheirCodes) {
    Pipe pipe;
    RedirectedKeySource source(pipe.reader());
    std::vector<Key> keys;
    pipe.write("A\r\nB\nC\rD");
    pipe.write(std::string("\t\x1b\0", 3));
    EXPECT_TRUE(source.wait(keys, 1000));
    EXPECT_EQ(codes(keys), "65 13 66 13 67 13 68 9 27 0,3 ");
}

TEST(RedirectedKeySource, CarriageReturnAndLineFeedAreOneEnterAcrossReads) {
    Pipe pipe;
    RedirectedKeySource source(pipe.reader());
    std::vector<Key> keys;
    pipe.write("x\r");
    EXPECT_TRUE(source.wait(keys, 1000));
    pipe.write("\ny");
    EXPECT_TRUE(source.wait(keys, 1000));
    EXPECT_EQ(codes(keys), "120 13 121 ");
}

TEST(RedirectedKeySource, ReportsTheEndAfterTheLastKeys) {
    Pipe pipe;
    RedirectedKeySource source(pipe.reader());
    std::vector<Key> keys;
    pipe.write("z");
    pipe.closeWriter();
    EXPECT_FALSE(source.wait(keys, 1000));
    EXPECT_EQ(codes(keys), "122 ");
}

TEST(TerminalKeySource, DecodesWhatArrivesAndTellsALoneEsc) {
    Pipe pipe;
    TerminalKeySource source(pipe.reader());
    std::vector<Key> keys;
    pipe.write("\x1b[A");
    EXPECT_TRUE(source.wait(keys, 1000));
    EXPECT_EQ(codes(keys), "0,72 ");
    keys.clear();
    pipe.write("\x1b");
    while (keys.empty()) ASSERT_TRUE(source.wait(keys, 1000));
    EXPECT_EQ(codes(keys), "27 ");
    keys.clear();
    pipe.closeWriter();
    EXPECT_FALSE(source.wait(keys, 1000));
}

// Enter arrives as CR from a terminal in raw mode, so a line feed there is
// Ctrl-J; a terminal that still turns CR into LF delivers Enter as LF.
TEST(TerminalKeySource, LineFeedIsCtrlJUnlessTheTerminalTranslatesEnter) {
    const struct {
        bool translatesEnter;
        const char* typed;
        const char* keys;
    } cases[] = {
        {false, "a\nb\r", "97 10 98 13 "},
        {true, "a\rb\r", "97 13 98 13 "},
    };
    for (const auto& c : cases) {
        const test::Pty pty;
        ASSERT_TRUE(pty.open());
        const int master = pty.master(), slave = pty.slave();
        struct termios modes {};
        ASSERT_EQ(::tcgetattr(slave, &modes), 0);
        makeRawModes(modes);
        if (c.translatesEnter) modes.c_iflag |= ICRNL;
        ASSERT_EQ(::tcsetattr(slave, TCSANOW, &modes), 0);

        TerminalKeySource source(slave);
        const std::string typed = c.typed;
        ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        std::vector<Key> keys;
        for (int i = 0; i < 100 && keys.size() < 4; ++i) ASSERT_TRUE(source.wait(keys, 1000));
        EXPECT_EQ(codes(keys), c.keys) << (c.translatesEnter ? "translating" : "raw");
    }
}

}  // namespace
}  // namespace lf::test
