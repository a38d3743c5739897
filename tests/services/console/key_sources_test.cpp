// The two host key sources: redirected standard input and the terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "services/console/key_sources.h"
#include "services/console/raw_modes.h"
#include "tests/support/pty.h"

namespace lf::test {
namespace {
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

// Keys typed while the terminal is too small for the screen (only the size
// notice shows) were typed blind: none is acted on, the start of a sequence
// included. From 80x24 on, and on a terminal that tells no size, they are.
TEST(TerminalKeySource, KeysTypedWhileTheScreenCannotBeShownAreDropped) {
    const struct {
        int rows, columns;
        bool delivered;
    } cases[] = {
        {20, 60, false}, {24, 79, false}, {23, 80, false}, {24, 80, true}, {25, 80, true}, {0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
        const test::Pty pty;
        ASSERT_TRUE(pty.open());
        ASSERT_TRUE(pty.setSize(c.rows, c.columns));
        struct termios modes {};
        ASSERT_EQ(::tcgetattr(pty.slave(), &modes), 0);
        makeRawModes(modes);
        ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &modes), 0);
        TerminalKeySource source(pty.slave());
        const std::string typed = "QY\r\x1b";
        ASSERT_EQ(::write(pty.master(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        std::vector<Key> keys;
        for (int i = 0; i < 20 && keys.size() < 4; ++i) ASSERT_TRUE(source.wait(keys, 20));
        EXPECT_EQ(codes(keys), c.delivered ? "81 89 13 27 " : "");
    }
}

}  // namespace
}  // namespace lf::test
