// The line editor on scripted key streams: the line it returns, the echo on
// the screen and the cursor.
#include "services/console/line_editor.h"
#include "services/ground/program_end.h"
#include "tests/services/console/input_fixture.h"

namespace lf::test {
namespace {

// Scripted keys are queued first; editLine then consumes them up to Enter and returns the line,
// after which the echo, the cursor and the bells are checked. A script has to finish with Enter or
// a break, because the fixture's source ends the program when the keys run out. Tests that run
// several cases call SetUp before each one, so that the screen, the queue and the counters start
// afresh.
class LineEditorTest : public ConsoleInputTest {
protected:
    // Types `keys` (then Enter) at the cursor and returns the edited line.
    Text edit(std::initializer_list<Key> keys) {
        press(keys);
        press({kEnter});
        return editLine();
    }
};

Key ch(char c) { return Key::character(static_cast<std::uint8_t>(c)); }

struct EditCase {
    const char* name;
    std::vector<Key> keys;
    Text line;
    int bells;
};

TEST_F(LineEditorTest, KeysOfTheEditor) {
    const Key a = ch('a'), b = ch('b'), c = ch('c'), x = ch('X'), y = ch('Y');
    // In "overwrite", two Lefts from the end of abc put the cursor on b, which X replaces. Tab
    // fills up to the next multiple of eight: after ab it adds six blanks, so c becomes the ninth
    // character. In "bell keys", the eight keys between a and b ring once each and leave the line
    // alone.
    const EditCase cases[] = {
        {"overwrite", {a, b, c, kLeft, kLeft, x}, "aXc", 0},
        {"insert", {a, b, c, kHome, kIns, x, y}, "XYabc", 0},
        {"insert ends at a cursor move", {a, b, c, kHome, kIns, x, kRight, y}, "XaYc", 0},
        {"insert ends at Ctrl+End", {a, b, c, kHome, kIns, kCtrlEnd, x, y}, "XY", 0},
        {"insert ends at Esc", {a, b, kIns, kEsc, x, kHome, y}, "Y", 0},
        {"insert survives Backspace and Del", {a, b, c, kHome, kIns, x, kBackspace, kDel, y}, "Ybc", 0},
        {"insert survives Tab", {a, kHome, kIns, kTab, b}, "        ba", 0},
        {"Ins twice is overwrite", {a, b, kHome, kIns, kIns, x}, "Xb", 0},
        {"Backspace", {a, b, c, kBackspace}, "ab", 0},
        {"Backspace at the start deletes under the cursor", {a, b, c, kHome, kBackspace}, "bc", 0},
        {"Backspace on an empty line", {kBackspace, a}, "a", 0},
        {"Del", {a, b, c, kHome, kRight, kDel}, "ac", 0},
        {"Del at the end", {a, b, kDel}, "ab", 0},
        {"Left stops at the start", {a, kLeft, kLeft, x}, "X", 0},
        {"Right at the end appends a blank", {a, kRight, kRight, b}, "a  b", 0},
        {"End", {a, b, kHome, kEnd, c}, "abc", 0},
        {"Ctrl+End", {a, b, c, ch('d'), kHome, kRight, kCtrlEnd}, "a", 0},
        {"Esc erases the line", {a, b, c, kEsc, x}, "X", 0},
        {"Ctrl-U is Esc", {a, b, ch(21), x}, "X", 0},
        {"Tab to the next stop", {a, b, kTab, c}, "ab      c", 0},
        {"Tab in overwrite mode covers text", {a, b, c, kHome, kTab}, "        ", 0},
        {"Ctrl-J is ignored", {a, ch(10), b}, "ab", 0},
        {"Ctrl-K is Home, Ctrl-N is End", {a, b, ch(11), x, ch(14), y}, "XbY", 0},
        {"Ctrl-] is Left, Ctrl-\\ is Right", {a, b, ch(29), ch(29), ch(28), x}, "aX", 0},
        {"Ctrl-R is Ins", {a, kHome, ch(18), x}, "Xa", 0},
        {"Ctrl-E is Ctrl+End", {a, b, kLeft, ch(5)}, "a", 0},
        {"other control characters are stored", {ch(1), ch(26)}, "\x01\x1a", 0},
        {"bell keys", {a, kUp, kDown, kCtrlHome, ch(7), ch(12), ch(30), ch(31), kAltA, b}, "ab", 8},
        {"ignored keys", {a, kF1, kPageUp, kShiftTab, kAlt1, Key::extended(3), Key::extended(134), b}, "ab", 0},
    };
    for (const EditCase& c : cases) {
        SetUp();
        for (const Key& k : c.keys) keyboard().push(k);
        keyboard().push(kEnter);
        EXPECT_EQ(editLine(), c.line) << c.name;
        // row() drops trailing blanks, so the expected text must lose them too; the eight blanks
        // of the overwriting Tab case become an empty row.
        Text shown = c.line;
        while (!shown.empty() && shown.back() == ' ') shown.pop_back();
        EXPECT_EQ(row(1), shown) << c.name;
        EXPECT_EQ(observer_.bells, c.bells) << c.name;
    }
}

TEST_F(LineEditorTest, WordMoves) {
    // The # marks where the moves left the cursor. Ins is needed because a line starts in
    // overwrite mode, where # would replace the first letter of the word.
    const auto word = [&](std::initializer_list<Key> moves) {
        SetUp();
        type("one two, three");
        press(moves);
        press({kIns, ch('#'), kEnter});
        return editLine();
    };
    EXPECT_EQ(word({kCtrlLeft}), "one two, #three");
    EXPECT_EQ(word({kCtrlLeft, kCtrlLeft}), "one #two, three");
    // The third move already reaches the start of the line; the fourth stays there.
    EXPECT_EQ(word({kCtrlLeft, kCtrlLeft, kCtrlLeft, kCtrlLeft}), "#one two, three");
    EXPECT_EQ(word({kHome, kCtrlRight}), "one #two, three");
    EXPECT_EQ(word({kHome, kCtrlRight, kCtrlRight}), "one two, #three");
    // With no further word to the right, the move goes to the end of the line.
    EXPECT_EQ(word({kHome, kCtrlRight, kCtrlRight, kCtrlRight}), "one two, three#");
    EXPECT_EQ(word({kHome, ch(6), ch(6), ch(2)}), "one #two, three");  // Ctrl-F, Ctrl-B
}

TEST_F(LineEditorTest, ShortenedLineIsBlankedAndTheCursorFollows) {
    writeText("> ");
    type("abcdef");
    press({kHome, kDel, kDel, kEnd, kEnter});
    EXPECT_EQ(editLine(), "cdef");
    // The text first filled columns 3 to 8. After two deletions cdef ends in column 6, so the old
    // e and f in columns 7 and 8 must be overwritten with blanks. rowText keeps those blanks
    // visible to the comparison.
    EXPECT_EQ(screen().rowText(1).substr(0, 10), "> cdef    ");
    EXPECT_EQ(screen().cursorColumn(), 7);
}

TEST_F(LineEditorTest, LengthLimitRefusesTheWholeChangeWithTheBell) {
    const Text full(255, 'x');
    // SetUp resets the bell count, so each check after a run counts that run alone.
    const auto run = [&](std::size_t typed, std::initializer_list<Key> keys) {
        SetUp();
        type(Text(typed, 'x'));
        press(keys);
        press({kEnter});
        return editLine();
    };
    EXPECT_EQ(run(255, {ch('y')}), full);
    EXPECT_EQ(observer_.bells, 1);
    // Right at the end would append a blank, so it is growth and is refused like a typed
    // character.
    EXPECT_EQ(run(255, {kRight}), full);
    EXPECT_EQ(observer_.bells, 1);
    EXPECT_EQ(run(255, {kHome, kIns, ch('y')}), full);
    EXPECT_EQ(observer_.bells, 1);
    EXPECT_EQ(run(250, {kTab}), Text(250, 'x'));  // 6 blanks would make 256
    EXPECT_EQ(observer_.bells, 1);
    // From 247 the next multiple of eight is 248, so Tab adds a single blank and stays within the
    // limit.
    EXPECT_EQ(run(247, {kTab}), Text(247, 'x') + " ");
    EXPECT_EQ(observer_.bells, 0);
    EXPECT_EQ(run(255, {kHome, ch('y')}), "y" + Text(254, 'x'));  // overwriting is no growth
    EXPECT_EQ(observer_.bells, 0);
}

TEST_F(LineEditorTest, LongLineWrapsAndIsRewrittenOverSeveralRows) {
    // The dots leave columns 76 to 80 free, so the digits split five and five over two rows.
    // Deleting the 0 pulls 5 back up to row 1 and leaves 6789 on row 2, where the cell of the old
    // 9 must be blanked.
    writeText(Text(75, '.'));
    type("0123456789");
    press({kHome, kDel});
    press({kEnter});
    EXPECT_EQ(editLine(), "123456789");
    EXPECT_EQ(row(1), Text(75, '.') + "12345");
    EXPECT_EQ(row(2), "6789");
    EXPECT_EQ(screen().cursorRow(), 1);
    EXPECT_EQ(screen().cursorColumn(), 76);
}

TEST_F(LineEditorTest, LineThatScrollsTheWindowKeepsItsStart) {
    // These returns bring the cursor to the bottom row without scrolling; the one scroll counted
    // below comes from the echo of the line itself.
    for (int r = 1; r < Screen::kWindowRows; ++r) writeText("row\r");
    writeText(Text(70, '.'));
    type("abcdefghijklmnopqrst");
    EXPECT_EQ(screen().cursorRow(), Screen::kWindowRows);
    press({kHome, kDel, kEnd, ch('!'), kEnter});
    EXPECT_EQ(editLine(), "bcdefghijklmnopqrst!");
    EXPECT_EQ(observer_.scrolls, 1);
    // The line began on row 24 and moved up with the scroll, so the rewrite after Home and Del
    // must start from row 23. Using the old row would put the text one row too low.
    EXPECT_EQ(row(23), Text(70, '.') + "bcdefghijk");
    EXPECT_EQ(row(24), "lmnopqrst!");
    EXPECT_EQ(screen().cursorRow(), 24);
    EXPECT_EQ(screen().cursorColumn(), 11);
}

TEST_F(LineEditorTest, LineEndingAtTheRightEdgeLeavesAPendingWrap) {
    type(Text(80, 'w') + "\n");
    EXPECT_EQ(editLine(), Text(80, 'w'));
    EXPECT_EQ(screen().cursorRow(), 1);
    // Column 81 means that the row is full but the cursor has not moved on; the next character
    // written causes the wrap.
    EXPECT_EQ(screen().cursorColumn(), 81);
    writeText("z");
    EXPECT_EQ(row(2), "z");
}

TEST_F(LineEditorTest, CursorShowsOnlyWhileWaitingInTheShapeOfTheMode) {
    std::vector<TypistSource::Seen> seen;
    // Keys queued in advance would be taken without a wait, and nothing would be noted, so they
    // come from a TypistSource here.
    keyboard().setSource(std::make_unique<TypistSource>(std::vector<Key>{ch('a'), kIns, ch('b'), kLeft, kEnter}, &seen));
    EXPECT_EQ(editLine(), "ab");
    ASSERT_EQ(seen.size(), 5u);
    // Entry i is the cursor before key i is handled. Ins is key 1, so the half block appears from
    // entry 2; Left is key 3 and ends insert mode, so entry 4 is an underline again.
    const CursorShape expected[] = {CursorShape::underline, CursorShape::underline, CursorShape::halfBlock,
                                    CursorShape::halfBlock, CursorShape::underline};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_TRUE(seen[i].visible) << i;
        EXPECT_EQ(seen[i].shape, expected[i]) << i;
    }
    EXPECT_FALSE(screen().cursorVisible());
}

TEST_F(LineEditorTest, EveryLineStartsInOverwriteMode) {
    press({ch('a'), kIns, kEnter});
    EXPECT_EQ(editLine(), "a");
    press({ch('b'), kHome, ch('c'), kEnter});
    // Had insert mode carried over from the first line, c would push b along and give cb.
    EXPECT_EQ(editLine(), "c");
}

TEST_F(LineEditorTest, CtrlTTogglesTheFunctionKeyLine) {
    std::string labels(80, ' ');
    for (int k = 1; k <= 10; ++k) {
        const std::string n = std::to_string(k);
        // Labels start eight columns apart, so 10 begins at index 72.
        for (std::size_t i = 0; i < n.size(); ++i) labels[static_cast<std::size_t>((k - 1) * 8) + i] = n[i];
    }
    press({ch('a'), kCtrlT, ch('b')});
    // The keys are already queued, so edit adds just the Enter. The label row outlives this call
    // and goes with the second Ctrl-T.
    EXPECT_EQ(edit({}), "ab");
    EXPECT_EQ(screen().rowText(25), labels);
    EXPECT_EQ(row(25).substr(0, 10), "1       2 ");
    EXPECT_EQ(row(1), "ab");
    EXPECT_EQ(edit({kCtrlT}), "");
    EXPECT_EQ(row(25), "");
}

TEST_F(LineEditorTest, BreakWritesAfterTheTextOnItsLastRow) {
    writeText(Text(75, '.'));
    type("0123456789");
    // The cursor stands on the 1 in row 1 when the break comes, yet the message must follow the 9
    // on row 2 and not cover the digits.
    press({kHome, kRight, kCtrlC});
    EXPECT_THROW((void)editLine(), ProgramEnd);
    EXPECT_EQ(row(1), Text(75, '.') + "01234");
    EXPECT_EQ(row(2), "56789*Break*");
}

}  // namespace
}  // namespace lf::test
