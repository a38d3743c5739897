// promptInput: parsing of the answer, the "Redo from start" loop and the
// screen it leaves.
#include "tests/services/console/input_fixture.h"
#include "services/console/prompt_input.h"
#include "services/ground/program_end.h"

namespace lf::test {
namespace {

// Runs promptInput on queued keys, then reads the targets, the screen, the cursor and any keys
// left over. A refused answer shows its message and asks again, so the tables queue a good answer
// behind the one under test. Targets are written once a whole line is accepted, and a break leaves
// through a ProgramEnd exception. The table loops call SetUp for each row, because their checks
// rely on a fresh screen and an empty key queue.
class PromptInputTest : public ConsoleInputTest {};

// Every answer is typed after a first one; a refused first answer shows its
// message and the second, always good answer "7" ends the prompt.
struct SingleCase {
    // Without the Enter, which the test appends.
    std::string typed;
    float value;
    const char* message;  // nullptr: accepted at once
};

TEST_F(PromptInputTest, OneNumberTarget) {
    // Blanks inside a number are skipped, so 175 000 is one number, but a comma separates fields,
    // so 1,000 is two answers for one target. 1E39 lies above the largest single, about 3.4E+38,
    // and is refused as an overflow, not stored as infinity.
    const SingleCase cases[] = {
        {"", 0, nullptr},
        {"175 000", 175000, nullptr},
        {"1E5", 100000, nullptr},
        {"&H10", 16, nullptr},
        {"  42  ", 42, nullptr},
        {"-2.5", -2.5f, nullptr},
        {"175000.1", 175000.1f, nullptr},
        {"1,000", 7, "Redo from start"},
        {"12abc", 7, "Redo from start"},
        {"175000 Hz", 7, "Redo from start"},
        {"1E39", 7, "Overflow"},
        {"1E400", 7, "Overflow"},
        {"1.5%", 7, "Type mismatch"},
    };
    for (const SingleCase& c : cases) {
        SetUp();
        type(c.typed + "\n7\n");
        // No row expects -1, so the empty answer has to store its 0 to pass.
        float v = -1;
        promptInput("Desired Frequency", PromptMode::QuestionNewLine, {v});
        EXPECT_EQ(v, c.value) << c.typed;
        // Overflow and Type mismatch are followed by the redo line too, so that line alone tells a
        // refused answer from an accepted one.
        const bool refused = c.message != nullptr;
        EXPECT_EQ(screen().dump().find("Redo from start") != std::string::npos, refused) << c.typed;
        if (refused) {
            EXPECT_NE(screen().dump().find(c.message), std::string::npos) << c.typed;
        } else {
            Key left;
            EXPECT_TRUE(keyboard().take(left));  // the second answer was not needed
        }
    }
}

// In the refused rows a and b are 1 and 2, the values of the second answer.
struct PairCase {
    std::string typed;
    std::int16_t a, b;
    const char* message;
};

TEST_F(PromptInputTest, TwoIntegerTargets) {
    // Halves round to the even neighbour: 5.5 gives 6, 2.5 gives 2 and -32768.5 gives -32768,
    // which still fits. 32767.5 would give 32768 and overflows. &HFFFF is taken as a 16-bit
    // pattern, hence -1. A lone comma is two empty fields, both 0, while a blank does not separate
    // fields, so 5 0 has one field too few.
    const PairCase cases[] = {
        {"5, 0", 5, 0, nullptr},
        {"5.5, 0", 6, 0, nullptr},
        {"2.5, 0", 2, 0, nullptr},
        {" -32768 ,32767 ", -32768, 32767, nullptr},
        {"-32768.5, 1", -32768, 1, nullptr},
        {"&HFFFF,&H7FFF", -1, 32767, nullptr},
        {",", 0, 0, nullptr},
        {"5", 1, 2, "Redo from start"},
        {"5,0,1", 1, 2, "Redo from start"},
        {"5 0", 1, 2, "Redo from start"},
        {"99999, 0", 1, 2, "Overflow"},
        {"32767.5, 0", 1, 2, "Overflow"},
        {"1, 99999", 1, 2, "Overflow"},
        {"5%, 2.5%", 1, 2, "Type mismatch"},
    };
    for (const PairCase& c : cases) {
        SetUp();
        type(c.typed + "\n1,2\n");
        // A value that no row expects, so a target left unwritten fails the check.
        std::int16_t a = -7, b = -7;
        promptInput("Ratio range", PromptMode::QuestionNewLine, {a, b});
        EXPECT_EQ(a, c.a) << c.typed;
        EXPECT_EQ(b, c.b) << c.typed;
        if (c.message) {
            EXPECT_NE(screen().dump().find(c.message), std::string::npos) << c.typed;
        } else {
            EXPECT_EQ(screen().dump().find("Redo"), std::string::npos) << c.typed;
        }
    }
}

struct TextCase {
    std::string typed;
    Text value;  // "-" : refused (then the answer "ok" is taken)
};

TEST_F(PromptInputTest, TextTarget) {
    // Blanks around an answer are dropped, while those inside quotes are kept along with commas. A
    // missing closing quote is accepted at the end of the line. Quotes count only at the start of
    // a field: in the say row they are plain text, and text after a closing quote refuses the
    // line.
    const TextCase cases[] = {
        {"  yes  ", "yes"},
        {"\"a, b\"", "a, b"},
        {"a, b", "-"},
        {"", ""},
        {"\"  spaced  \"  ", "  spaced  "},
        {"\"open", "open"},
        {"say \"hi\"", "say \"hi\""},
        {"\"x\"y", "-"},
        {"\tTEST.MSG", "TEST.MSG"},
    };
    for (const TextCase& c : cases) {
        SetUp();
        type(c.typed + "\nok\n");
        // Not empty, so the row with an empty answer shows that it overwrites the target.
        Text v = "old";
        promptInput("Enter filename", PromptMode::QuestionNewLine, {v});
        EXPECT_EQ(v, c.value == "-" ? "ok" : c.value) << c.typed;
        EXPECT_EQ(screen().dump().find("Redo from start") != std::string::npos, c.value == "-") << c.typed;
    }
}

TEST_F(PromptInputTest, QuestionNewLineShowsQuestionMarkAndEndsTheLine) {
    type("TEST\n");
    Text name;
    promptInput("Enter filename", PromptMode::QuestionNewLine, {name});
    EXPECT_EQ(name, "TEST");
    EXPECT_EQ(row(1), "Enter filename? TEST");
    EXPECT_EQ(screen().cursorRow(), 2);
    EXPECT_EQ(screen().cursorColumn(), 1);
    EXPECT_FALSE(screen().cursorVisible());
}

struct ScreenCase {
    PromptMode mode;
    std::vector<std::string> rows;
    // The position after the second, accepted answer.
    int cursorRow, cursorColumn;
};

TEST_F(PromptInputTest, ScreenAfterARefusedAnswer) {
    // In the two new-line modes Enter ends the answer's line and the message then starts below an
    // empty row. PlainSameLine writes no line end for Enter, so the message comes on the very next
    // row and the cursor finally rests behind F=5, in column 4.
    const ScreenCase cases[] = {
        {PromptMode::QuestionNewLine, {"F? x1", "", "Redo from start", "F? 5", ""}, 5, 1},
        {PromptMode::PlainNewLine, {"F=x1", "", "Redo from start", "F=5", ""}, 5, 1},
        {PromptMode::PlainSameLine, {"F=x1", "Redo from start", "F=5", ""}, 3, 4},
    };
    for (const ScreenCase& c : cases) {
        SetUp();
        type("x1\n5\n");
        float v = 0;
        // The question mode adds the question mark and blank itself; the plain modes show the
        // prompt as given.
        promptInput(c.mode == PromptMode::QuestionNewLine ? "F" : "F=", c.mode, {v});
        EXPECT_EQ(v, 5.0f);
        for (std::size_t r = 0; r < c.rows.size(); ++r) EXPECT_EQ(row(static_cast<int>(r + 1)), c.rows[r]) << "row " << r + 1;
        EXPECT_EQ(screen().cursorRow(), c.cursorRow);
        EXPECT_EQ(screen().cursorColumn(), c.cursorColumn);
    }
}

TEST_F(PromptInputTest, ScreenAfterAnErrorInsideAField) {
    type("99999, 0\n1,2\n");
    std::int16_t a = 0, b = 0;
    promptInput("N", PromptMode::QuestionNewLine, {a, b});
    // The dump joins 25 rows with 24 line ends: four between the rows shown here and 20 for the
    // blank rest.
    EXPECT_EQ(screen().dump(), "N? 99999, 0\n\nOverflow\nRedo from start\nN? 1,2" + std::string(20, '\n'));
}

TEST_F(PromptInputTest, TargetsKeepTheirValuesUntilALineIsAccepted) {
    // Both lines have a good first field and a bad second one, so storing field by field would
    // leave 7 or 8 in a. Ctrl-C then ends the third prompt.
    type("7, x\n8, 99999\n");
    press({kCtrlC});
    std::int16_t a = 11, b = 22;
    EXPECT_THROW(promptInput("", PromptMode::PlainNewLine, {a, b}), ProgramEnd);
    EXPECT_EQ(a, 11);
    EXPECT_EQ(b, 22);
}

TEST_F(PromptInputTest, PlainSameLineLeavesTheCursorAfterTheAnswer) {
    type("abc\n");
    Text v;
    writeText("Call:");
    promptInput(" ", PromptMode::PlainSameLine, {v});
    writeText("!");
    EXPECT_EQ(row(1), "Call: abc!");
}

TEST_F(PromptInputTest, NewLineAfterAWrappedAnswerComesBelowItsLastRow) {
    type(Text(90, 'x'));
    // The prompt and answer take 7 + 90 = 97 columns, 80 on row 1 and 17 on row 2. Home puts the
    // cursor back on row 1, so a line end counted from the cursor would let the next text
    // overwrite row 2.
    press({kHome, kEnter});
    Text v;
    promptInput("Message", PromptMode::PlainNewLine, {v});
    writeText("next");
    EXPECT_EQ(v, Text(90, 'x'));
    EXPECT_EQ(row(2), Text(17, 'x'));
    EXPECT_EQ(row(3), "next");
}

// Enter pressed on the first row of a two-row answer: the message must not
// land on the answer's second row.
TEST_F(PromptInputTest, RefusedWrappedAnswerIsFollowedBelowItsLastRow) {
    const struct {
        PromptMode mode;
        const char* message;
        std::string typed;
        std::vector<std::string> rows;
    } cases[] = {
        {PromptMode::PlainSameLine, "Redo from start", Text(15, 'x'),
         {Text(70, '.') + Text(10, 'x'), "xxxxx", "Redo from start", "5"}},
        {PromptMode::PlainSameLine, "Overflow", Text(15, '9'),
         {Text(70, '.') + Text(10, '9'), "99999", "Overflow", "Redo from start", "5"}},
        {PromptMode::PlainNewLine, "Redo from start", Text(15, 'x'),
         {Text(70, '.') + Text(10, 'x'), "xxxxx", "", "Redo from start", "5"}},
    };
    for (const auto& c : cases) {
        SetUp();
        // With 70 columns taken, the 15 typed characters split into 10 on row 1 and 5 on row 2.
        writeText(Text(70, '.'));
        type(c.typed);
        press({kHome, kEnter});
        type("5\n");
        std::int16_t v = 0;
        promptInput("", c.mode, {v});
        EXPECT_EQ(v, 5) << c.message;
        for (std::size_t r = 0; r < c.rows.size(); ++r)
            EXPECT_EQ(row(static_cast<int>(r + 1)), c.rows[r]) << c.message << ", row " << r + 1;
    }
}

TEST_F(PromptInputTest, PlainSameLineLeavesTheCursorWhereEnterWasPressed) {
    type("abc");
    press({kLeft, kEnter});
    Text v;
    promptInput("", PromptMode::PlainSameLine, {v});
    // The answer ends with the cursor in column 4, and Left takes it to column 3, where Enter
    // leaves it.
    EXPECT_EQ(screen().cursorColumn(), 3);
}

TEST_F(PromptInputTest, CtrlCEndsThroughBreakWithTheTextOnScreen) {
    type("123");
    // Home puts the cursor on the 1, yet the break text must follow the 3. The z queued behind
    // Ctrl-C must be gone afterwards.
    press({kHome, kCtrlC, Key::character('z')});
    float v = 0;
    try {
        promptInput("Speed", PromptMode::QuestionNewLine, {v});
        FAIL() << "promptInput returned";
    } catch (const ProgramEnd& end) {
        EXPECT_EQ(end.kind, EndKind::Break);
        EXPECT_EQ(end.status, kExitOk);
    }
    EXPECT_EQ(row(1), "Speed? 123*Break*");
    Key left;
    EXPECT_FALSE(keyboard().take(left));  // type-ahead emptied
}

TEST_F(PromptInputTest, CtrlBreakEndsLikeCtrlC) {
    type("ab");
    press({Key::breakKey()});
    Text v;
    try {
        promptInput("", PromptMode::PlainSameLine, {v});
        FAIL() << "promptInput returned";
    } catch (const ProgramEnd& end) {
        EXPECT_EQ(end.kind, EndKind::Break);
    }
    EXPECT_EQ(row(1), "ab*Break*");
}

}  // namespace
}  // namespace lf::test
