// The type-ahead queue and pollKey.
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "services/console/keyboard.h"
#include "services/ground/program_end.h"
#include "tests/services/console/input_fixture.h"

namespace lf::test {
namespace {

// Keys are pushed into the shared keyboard and read back through pollKey, take and waitKey, down
// to the end of the input and a push from another thread. The fixture's EndedSource answers a wait
// with false, so reading an empty queue throws ProgramEnd. A test that expects an empty string
// from an empty queue must therefore install SilentSource first.
class KeyboardTest : public ConsoleInputTest {};

// A source that is still connected but has nothing to give.
class SilentSource : public KeySource {
public:
    void pump(std::vector<Key>&) override {}
    // True means still connected, so an empty queue does not end the program; the cap of 5 ms
    // keeps long timeouts short.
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
    // The two-byte texts need an explicit length, since a plain literal would end at the leading
    // zero. Up has scan code 72, so its second byte is \x48.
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
    // One call must skip both breaks and go on to x.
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
    // The first throw does not use up the end: a blocking read afterwards ends the program too.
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

}  // namespace
}  // namespace lf::test
