// The screen model and its character output rules.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "services/console/screen.h"
#include "services/device/tone.h"
#include "tests/support/station.h"

namespace lf {
namespace {

/// Records every notification as a short line.
class EventLog : public ScreenObserver {
public:
    void cellChanged(int row, int column, std::uint8_t code) override {
        events.push_back("cell " + std::to_string(row) + " " + std::to_string(column) + " " + std::to_string(code));
    }
    void scrolledUp() override { events.push_back("scroll"); }
    void cleared(bool wholeScreen) override { events.push_back(wholeScreen ? "clear all" : "clear window"); }
    void cursorChanged(int row, int column, bool visible, CursorShape shape) override {
        // A hidden cursor is logged without its shape, so tests on hidden cursors do not depend on
        // it.
        events.push_back("cursor " + std::to_string(row) + " " + std::to_string(column) +
                         (visible ? (shape == CursorShape::underline ? " underline" : " half") : " hidden"));
    }
    void bell() override {
        events.push_back("bell");
        // Runs inside the notification, which lets a test look at other state at the very moment
        // of the bell.
        if (onBell) onBell();
    }
    void characterWritten(std::uint8_t code) override { events.push_back("char " + std::to_string(code)); }
    void changeComplete() override { events.push_back("done"); }

    int count(const std::string& event) const {
        int n = 0;
        for (const auto& e : events) n += e == event;
        return n;
    }

    std::vector<std::string> events;
    std::function<void()> onBell;
};

// Goes through unsigned char so that bytes above 127 keep their code where plain char is signed.
void put(Screen& s, const std::string& bytes) {
    for (unsigned char c : bytes) s.putChar(c);
}

TEST(Screen, StartsBlankWithTheCursorHomeAndHidden) {
    Screen s;
    // Trailing blanks are left out of the dump, so a blank screen is just the 24 line ends between
    // 25 rows.
    EXPECT_EQ(s.dump(), std::string(24, '\n'));
    EXPECT_EQ(s.rowText(25), std::string(80, ' '));
    EXPECT_EQ(s.cursorRow(), 1);
    EXPECT_EQ(s.cursorColumn(), 1);
    EXPECT_FALSE(s.cursorVisible());
    EXPECT_EQ(s.lastUsedRow(), 0);
}

TEST(Screen, FullRowWaitsInPendingWrapUntilTheNextPrintable) {
    Screen s;
    put(s, std::string(80, 'x'));
    EXPECT_EQ(s.cursorRow(), 1);
    // Column 81 stands for the pending wrap: the row is full, but the cursor has not yet moved to
    // row 2.
    EXPECT_EQ(s.cursorColumn(), 81);
    s.putChar('y');
    EXPECT_EQ(s.rowTrimmed(1), std::string(80, 'x'));
    EXPECT_EQ(s.rowTrimmed(2), "y");
    EXPECT_EQ(s.cursorRow(), 2);
    EXPECT_EQ(s.cursorColumn(), 2);
}

TEST(Screen, LineEndInPendingWrapGivesNoEmptyRow) {
    Screen s;
    // The carriage return uses up the pending wrap. If the wrap and the return both moved down, z
    // would land on row 3.
    put(s, std::string(80, 'x') + "\r" + "z");
    EXPECT_EQ(s.rowTrimmed(2), "z");
}

TEST(Screen, CarriageReturnAndLineFeedEachStartALine) {
    Screen s;
    // A return followed by a line feed makes two line ends, which is why row 2 stays empty.
    put(s, "ab\r\ncd\re\nf");
    EXPECT_EQ(s.dump(), "ab\n\ncd\ne\nf" + std::string(20, '\n'));
    EXPECT_EQ(s.cursorRow(), 5);
    EXPECT_EQ(s.cursorColumn(), 2);
}

TEST(Screen, TabWritesAtLeastOneBlankUpToTheNextStop) {
    struct Case {
        int startColumn;
        int row;     // expected
        int column;  // expected
    };
    // Stops lie eight columns apart, at 9, 17 and so on. On a stop the tab goes on to the next
    // one, so 9 leads to 17. From 73 the blanks fill the row up to column 80 and leave the wrap
    // pending.
    const Case cases[] = {
        {1, 1, 9}, {2, 1, 9}, {8, 1, 9}, {9, 1, 17}, {73, 1, 81},
        {81, 2, 9},  // the first blank breaks the pending line
    };
    for (const Case& c : cases) {
        Screen s;
        put(s, std::string(c.startColumn - 1, '-'));
        s.putChar(9);
        EXPECT_EQ(s.cursorRow(), c.row) << "from column " << c.startColumn;
        EXPECT_EQ(s.cursorColumn(), c.column) << "from column " << c.startColumn;
        EXPECT_EQ(s.cell(c.row, c.column - 1), ' ') << "from column " << c.startColumn;
    }
}

TEST(Screen, HomeMovesTheCursorOnlyAndFormFeedClearsTheWindowOnly) {
    Screen s;
    // Row 25 lies outside the text window, so character output does not reach it and setCell is
    // used.
    s.setCell(25, 1, 'L');
    put(s, "one\r\ntwo");
    s.putChar(11);
    EXPECT_EQ(s.cursorRow(), 1);
    EXPECT_EQ(s.cursorColumn(), 1);
    EXPECT_EQ(s.rowTrimmed(3), "two");
    s.putChar('O');
    EXPECT_EQ(s.rowTrimmed(1), "One");

    s.setCursor(5, 7);
    s.putChar(12);
    EXPECT_EQ(s.cursorRow(), 1);
    EXPECT_EQ(s.cursorColumn(), 1);
    // The L on row 25 survives the form feed, which blanks rows 1 to 24.
    EXPECT_EQ(s.dump(), std::string(24, '\n') + "L");
}

TEST(Screen, CursorKeysMoveWithinTheWindowWithoutChangingText) {
    struct Case {
        int row, column;
        std::uint8_t code;
        int toRow, toColumn;
    };
    // 28 moves right, 29 left, 30 up and 31 down. Left and right carry on across row ends: right
    // from column 80 goes to column 1 below, and left from column 1 to column 80 above. A pending
    // wrap counts as column 81, so left from it gives 80. At the window's edges the cursor stays
    // put and nothing scrolls.
    const Case cases[] = {
        {3, 5, 28, 3, 6},    {3, 80, 28, 4, 1},   {3, 81, 28, 4, 1},   {24, 80, 28, 24, 80},
        {3, 5, 29, 3, 4},    {3, 1, 29, 2, 80},   {1, 1, 29, 1, 1},    {3, 81, 29, 3, 80},
        {3, 5, 30, 2, 5},    {1, 5, 30, 1, 5},    {3, 5, 31, 4, 5},    {24, 5, 31, 24, 5},
    };
    for (const Case& c : cases) {
        Screen s;
        s.setCursor(c.row, c.column);
        const std::string before = s.dump();
        s.putChar(c.code);
        EXPECT_EQ(s.cursorRow(), c.toRow) << int(c.code) << " from " << c.row << "," << c.column;
        EXPECT_EQ(s.cursorColumn(), c.toColumn) << int(c.code) << " from " << c.row << "," << c.column;
        EXPECT_EQ(s.dump(), before);
    }
}

TEST(Screen, OtherControlCodesAreGlyphs) {
    Screen s;
    // Built from a list because a string literal would end at the 0 code. Code 8 is a glyph here
    // too and does not move the cursor back.
    const std::string glyphs = {1, 2, 3, 4, 5, 6, 8, 14, 15, 16, 20, 21, 25, 26, 27, 0, 127, char(255)};
    put(s, glyphs);
    EXPECT_EQ(s.rowText(1).substr(0, glyphs.size()), glyphs);
    EXPECT_EQ(s.cursorColumn(), int(glyphs.size()) + 1);
}

TEST(Screen, NewLineOnRow24ScrollsTheWindowAndKeepsRow25) {
    Screen s;
    s.setCell(25, 1, 'L');
    for (int row = 1; row <= 24; ++row) {
        put(s, "row" + std::to_string(row));
        // No line end after row 24, so the first scroll is the one made by the call below.
        if (row < 24) s.newLine();
    }
    EXPECT_EQ(s.cursorRow(), 24);
    s.newLine();
    EXPECT_EQ(s.cursorRow(), 24);
    EXPECT_EQ(s.cursorColumn(), 1);
    EXPECT_EQ(s.rowTrimmed(1), "row2");
    EXPECT_EQ(s.rowTrimmed(23), "row24");
    EXPECT_EQ(s.rowTrimmed(24), "");
    EXPECT_EQ(s.rowTrimmed(25), "L");
    // A wrap on row 24 scrolls the same way.
    put(s, std::string(81, 'w'));
    // The explicit line end moved this text from row 24 to 23, and the 81st w moves it to 22.
    EXPECT_EQ(s.rowTrimmed(22), "row24");
    EXPECT_EQ(s.rowTrimmed(23), std::string(80, 'w'));
    EXPECT_EQ(s.rowTrimmed(24), "w");
    EXPECT_EQ(s.rowTrimmed(25), "L");
}

TEST(Screen, ClearScreenBlanksAllRowsAndHomes) {
    Screen s;
    s.setCell(25, 80, 'L');
    put(s, "text\r\nmore");
    s.clearScreen();
    // Unlike a form feed, clearScreen blanks row 25 as well; the L there would otherwise make this
    // 25.
    EXPECT_EQ(s.lastUsedRow(), 0);
    EXPECT_EQ(s.cursorRow(), 1);
    EXPECT_EQ(s.cursorColumn(), 1);
}

TEST(Screen, SetCursorStaysInTheWindow) {
    Screen s;
    s.setCursor(25, 90);
    EXPECT_EQ(s.cursorRow(), 24);
    // Column 81 is allowed, since it is the pending wrap, so 90 is cut to 81 and not to 80.
    EXPECT_EQ(s.cursorColumn(), 81);
    s.setCursor(0, 0);
    EXPECT_EQ(s.cursorRow(), 1);
    EXPECT_EQ(s.cursorColumn(), 1);
}

TEST(ScreenObserver, GetsEveryChangeAndOneCompletionPerLogicalChange) {
    Screen s;
    EventLog log;
    s.setObserver(&log);
    s.putChar('A');
    // The cell comes first, then the character, then the cursor, and the completion closes the
    // change.
    EXPECT_EQ(log.events, (std::vector<std::string>{"cell 1 1 65", "char 65", "cursor 1 2 hidden", "done"}));

    log.events.clear();
    s.setCursor(24, 81);
    s.putChar('B');  // wrap, scroll, write: still one logical change
    // setCursor completes on its own. The wrap is reported as character 10, so an observer that
    // follows characters alone still sees the line end.
    EXPECT_EQ(log.events, (std::vector<std::string>{"cursor 24 81 hidden", "done", "scroll", "char 10",
                                                    "cursor 24 1 hidden", "cell 24 1 66", "char 66",
                                                    "cursor 24 2 hidden", "done"}));

    log.events.clear();
    {
        // Completions are held back while the batch lives, and its destructor sends the single
        // one.
        Screen::Batch batch(s);
        put(s, "xyz");
        s.showCursor(CursorShape::halfBlock);
    }
    EXPECT_EQ(log.count("done"), 1);
    EXPECT_EQ(log.events.back(), "done");
    // The cursor stood in column 2 after the B, and three more characters bring it to 5.
    EXPECT_EQ(log.events[log.events.size() - 2], "cursor 24 5 half");

    log.events.clear();
    s.putChar(12);
    s.clearScreen();
    EXPECT_EQ(log.count("clear window"), 1);
    EXPECT_EQ(log.count("clear all"), 1);
}

// The bell waits for a playing tone, with simulated time.
class BellTest : public ::testing::Test {
protected:
    // Must stay declared before ticker_, whose initialiser takes an address from it.
    test::SimulatedStation station_;
    ManualTicker* ticker_ = &station_.ticker();
};

TEST_F(BellTest, RingsAtOnceWhenSilentAndChangesNoCell) {
    Screen s;
    EventLog log;
    s.setObserver(&log);
    s.putChar(7);
    EXPECT_EQ(log.count("bell"), 1);
    // With no tone playing, the bell lets no simulated time pass.
    EXPECT_EQ(ticker_->elapsed(), 0u);
    EXPECT_EQ(s.cursorColumn(), 1);
    EXPECT_EQ(s.lastUsedRow(), 0);
}

TEST_F(BellTest, WaitsUntilThePlayingToneHasEnded) {
    Screen s;
    EventLog log;
    s.setObserver(&log);
    bool silentAtBell = false;
    // Recorded inside the bell notification: a check after putChar returns could not tell whether
    // the bell rang before or after the tone ended.
    log.onBell = [&] { silentAtBell = !toneDriver().playing(); };
    s.putChar('a');
    toneDriver().soundTone(1325, 2);
    // Without a playing tone there would be nothing to wait for, and the silence check below would
    // prove nothing.
    ASSERT_TRUE(toneDriver().playing());
    log.events.clear();
    s.putChar(7);
    EXPECT_TRUE(silentAtBell);
    EXPECT_GT(ticker_->elapsed(), 0u);
    EXPECT_EQ(log.count("bell"), 1);
}

}  // namespace
}  // namespace lf
