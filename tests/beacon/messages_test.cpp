// Text entry and message files, checked on the screen, the state and the
// bytes of the files.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/beacon/command_fixture.h"

#include "services/console/print.h"
#include "services/files/file_table.h"

namespace lf::beacon::test {
namespace {

using MessagesTest = CommandFixture;

using Rows = std::vector<std::string>;

// ---------------------------------------------------------------- text entry

const char* const kEntryPrompt = "Enter text (up to three lines); use \\ instead of commas";

// One run of the text dialog: keys holds each typed line followed by its answer to the MORE?
// prompt, and text is what the message must then hold.
struct EntryCase {
    const char* keys;  // after N
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup; going through std::string prints the keys
// quoted with their newlines escaped, so a failing case stays on one line.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.keys)); }

class TextEntryTable : public CommandFixture, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(TextEntryTable, EveryLineGetsOneLeadingSpace) {
    // A marker value: N must fill the message and leave the identifier alone.
    state.identifier = "KEEP";
    EXPECT_EQ(command(std::string("N") + GetParam().keys), CommandOutcome::RestartCycle);
    EXPECT_TRUE(allKeysUsed());
    EXPECT_EQ(state.message, GetParam().text);
    EXPECT_EQ(state.identifier, "KEEP");
}

// Each line is joined on with a space before it, so an empty line followed by "last" gives two
// spaces. A single empty line leaves the message empty, without even the space. Y or y asks for
// another line, while "yes" ends the entry. Quotes let a comma through and are dropped; the
// backslash is stored as typed.
INSTANTIATE_TEST_SUITE_P(Lines, TextEntryTable,
                         ::testing::Values(EntryCase{"hello\nn\n", " hello"},
                                           EntryCase{"one\nY\ntwo\nn\n", " one two"},
                                           EntryCase{"one\ny\ntwo\ny\nthree\ny\nfour\nn\n", " one two three four"},
                                           EntryCase{"\ny\nlast\nn\n", "  last"},
                                           EntryCase{"\nn\n", ""},
                                           EntryCase{"one\nyes\n", " one"},
                                           EntryCase{"\"a, b\"\nn\n", " a, b"},
                                           EntryCase{"a, b\na\\ b\nn\n", " a\\ b"}));  // comma refused

TEST_F(MessagesTest, TextEntryScreen) {
    EXPECT_EQ(command("Ione\ny\nDE X\nn\n"), CommandOutcome::RestartCycle);
    EXPECT_EQ(state.identifier, " one DE X");
    EXPECT_EQ(state.message, "");
    // The screen is cleared once for the whole dialog, so the second prompt appears below the
    // first answer.
    EXPECT_EQ(history.screensBeforeClear.size(), 1u);
    EXPECT_EQ(screenRows(), (Rows{kEntryPrompt, "one", "MORE? (Y FOR YES) y", kEntryPrompt, "DE X",
                                  "MORE? (Y FOR YES) n"}));
}

// ---------------------------------------------------------------- message files

class WriteDeclined : public CommandFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(WriteDeclined, WritesNothing) {
    state.message = " HELLO";
    // No file name follows the answer; a declined write ends the dialog there.
    EXPECT_EQ(command(std::string("W") + GetParam() + "\n"), CommandOutcome::AbandonText);
    EXPECT_TRUE(allKeysUsed());
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::current_path()));
}

// As at the MORE? prompt, "yes" does not count as Y, and neither does an empty answer.
INSTANTIATE_TEST_SUITE_P(Answers, WriteDeclined, ::testing::Values("n", "yes", ""));

TEST_F(MessagesTest, MessageWrittenAndReadBackGainsASpaceAndTheRecordEnd) {
    state.message = " HELLO";
    EXPECT_EQ(command("WY\nMSG.TXT\n"), CommandOutcome::AbandonText);
    EXPECT_TRUE(allKeysUsed());
    EXPECT_EQ(readFile("MSG.TXT"), "\" HELLO\"\r\n");
    EXPECT_EQ(screenRows(),
              (Rows{"", "Write current message to disk? (Y for yes)Y", "", "Enter filename? MSG.TXT"}));

    clearScreen();
    // Emptied so that the text checked below can only have come from the file.
    state.message.clear();
    openTextFile("MSG.TXT", 1, FileMode::Input);  // the dialog closes number 1 first
    EXPECT_EQ(command("RMSG.TXT\n"), CommandOutcome::RestartCycle);
    EXPECT_TRUE(allKeysUsed());
    // Two spaces: one from the file's " HELLO", one that reading puts in front. The quotes go, but
    // the CR LF after them is kept as text.
    EXPECT_EQ(state.message, "  HELLO\r\n");
    EXPECT_EQ(screenRows(), (Rows{"", "File name (include path if not in current directory)? MSG.TXT"}));
}

struct ReadCase {
    std::string bytes;
    const char* message;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.bytes)); }

class ReadMessageTable : public CommandFixture, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadMessageTable, TakesEveryCharacterButQuotesUpToTheEnd) {
    writeFile("IN.TXT", GetParam().bytes);
    EXPECT_EQ(command("RIN.TXT\n"), CommandOutcome::RestartCycle);
    EXPECT_EQ(state.message, GetParam().message);
}

// The leading space is there even for an empty file, unlike an empty text entry. The literal after
// \x1A is split because C and D are hex digits and would otherwise join the escape.
INSTANTIATE_TEST_SUITE_P(Files, ReadMessageTable,
                         ::testing::Values(ReadCase{"", " "},
                                           ReadCase{"AB\x1A" "CD", " AB"},          // 1Ah ends the text
                                           ReadCase{"\"X\"Y\"", " XY"},             // quotes dropped
                                           ReadCase{"L1\r\nL2", " L1\r\nL2"},       // line ends kept
                                           ReadCase{"A,B\\C", " A,B\\C"}));

}  // namespace
}  // namespace lf::beacon::test
