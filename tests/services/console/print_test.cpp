// printItem's fit rule and print zones, and writeText.
#include <gtest/gtest.h>

#include <string>

#include "services/console/print.h"
#include "services/console/screen.h"

namespace lf {
namespace {

// printItem works on the process's screen; each test starts from a clear one.
class PrintItem : public ::testing::Test {
protected:
    // The screen outlives a test, so text and cursor left by one test would shift the print
    // position the next one starts from.
    void SetUp() override { clearScreen(); }
    // Reaches a print position by printing that many dots on a cleared screen. Position 0 prints
    // nothing, and position 80 leaves row 1 full with the cursor still on it.
    static void moveTo(int position) {
        clearScreen();
        if (position > 0) printItem(Text(position, '.'), PrintSeparator::none);
    }
    static std::string row(int r) { return screen().rowTrimmed(r); }
};

TEST_F(PrintItem, NumbersCarryASignPositionAndATrailingBlank) {
    printItem(175000.0f, PrintSeparator::none);
    printItem(std::int16_t{-5}, PrintSeparator::none);
    // Text gets no sign position and no trailing blank, so the bar stands right behind the blank
    // that belongs to -5.
    printItem("|", PrintSeparator::none);
    EXPECT_EQ(row(1), " 175000 -5 |");
}

TEST_F(PrintItem, AnItemThatFillsTheRestOfTheLineStaysOnIt) {
    moveTo(70);
    printItem(175000.1f, PrintSeparator::none);  // " 175000.1 ": 10 characters
    EXPECT_EQ(row(1), std::string(70, '.') + " 175000.1");
    // 70 + 10 is exactly 80, so the item fits, and the cursor stays on the full row until
    // something more is written.
    EXPECT_EQ(printPosition(), 80);
    EXPECT_EQ(screen().cursorRow(), 1);

    // One dot more makes 71 + 10 = 81, and the line is ended before the item. Position 10 then
    // counts the trailing blank, which the trimmed row does not show.
    moveTo(71);
    printItem(175000.1f, PrintSeparator::none);
    EXPECT_EQ(row(1), std::string(71, '.'));
    EXPECT_EQ(row(2), " 175000.1");
    EXPECT_EQ(printPosition(), 10);
}

TEST_F(PrintItem, AtPositionZeroALongItemWrapsAtTheEdge) {
    printItem(Text(100, 'a'), PrintSeparator::end);
    // Starting a new line gains nothing at position 0, so the item is split 80 + 20 and the end
    // separator moves the cursor to row 3.
    EXPECT_EQ(row(1), std::string(80, 'a'));
    EXPECT_EQ(row(2), std::string(20, 'a'));
    EXPECT_EQ(screen().cursorRow(), 3);
}

TEST_F(PrintItem, ItemsOf256OrMoreAlwaysStartANewLine) {
    moveTo(1);
    printItem(Text(300, 'b'), PrintSeparator::none);
    // The lone dot shows that the line was ended before the item began, not filled up with it.
    EXPECT_EQ(row(1), ".");
    EXPECT_EQ(row(2), std::string(80, 'b'));
}

TEST_F(PrintItem, ExactlyEightyCharactersThenEndLeaveNoEmptyLine) {
    printItem(Text(80, 'x'), PrintSeparator::end);
    printItem("next", PrintSeparator::end);
    EXPECT_EQ(row(1), std::string(80, 'x'));
    // The end separator uses up the pending wrap of the full row. A second line end here would put
    // this text on row 3.
    EXPECT_EQ(row(2), "next");
    EXPECT_EQ(screen().cursorRow(), 3);
}

TEST_F(PrintItem, EmptyTextWithEndPrintsAnEmptyLineAndWithZoneMovesOn) {
    printItem("a", PrintSeparator::end);
    printItem("", PrintSeparator::end);
    printItem("b", PrintSeparator::end);
    EXPECT_EQ(row(1), "a");
    EXPECT_EQ(row(2), "");
    EXPECT_EQ(row(3), "b");

    clearScreen();
    printItem("", PrintSeparator::zone);
    EXPECT_EQ(printPosition(), 14);
    EXPECT_EQ(screen().cursorRow(), 1);
}

TEST_F(PrintItem, ZoneMovesToTheNextZoneOrEndsTheLine) {
    struct Case {
        int from;
        int to;       // print position after the zone separator
        bool newRow;  // the line was ended instead
    };
    // Zones start at 0, 14, 28, 42 and 56. From 55 the next start is 56, but from 56 on the line
    // is ended instead of moving to 70. Position 80 also ends on row 2, without an empty row
    // between.
    const Case cases[] = {
        {0, 14, false}, {13, 14, false}, {14, 28, false}, {42, 56, false}, {55, 56, false},
        {56, 0, true},  {60, 0, true},   {79, 0, true},   {80, 0, true},
    };
    for (const Case& c : cases) {
        moveTo(c.from);
        printItem("", PrintSeparator::zone);
        EXPECT_EQ(printPosition(), c.to) << "from " << c.from;
        EXPECT_EQ(screen().cursorRow(), c.newRow ? 2 : 1) << "from " << c.from;
    }
}

TEST_F(PrintItem, ZoneAfterALabelAndANumber) {
    printItem("Desired Frequency =", PrintSeparator::none);
    printItem(175000.0f, PrintSeparator::zone);
    // The label has 19 characters and the number 8 with its sign position and trailing blank. That
    // makes 27, so the zone adds a single blank.
    EXPECT_EQ(printPosition(), 28);
    printItem("Hz", PrintSeparator::end);
    EXPECT_EQ(row(1), "Desired Frequency = 175000  Hz");
}

TEST_F(PrintItem, WriteTextFollowsTheOutputRulesWithoutTheFitRule) {
    moveTo(78);
    writeText("abc\tz");
    // printItem would have moved the whole text to row 2. Here a and b fill columns 79 and 80, c
    // wraps, and the tab carries z to column 9.
    EXPECT_EQ(row(1), std::string(78, '.') + "ab");
    EXPECT_EQ(row(2), "c       z");
    writeChar(13);
    EXPECT_EQ(screen().cursorRow(), 3);
    EXPECT_EQ(printPosition(), 0);
}

}  // namespace
}  // namespace lf
