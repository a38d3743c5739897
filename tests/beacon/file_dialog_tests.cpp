// Text entry, message files and the save command, checked on the screen,
// the state and the bytes of the files.
#include <ostream>
#include <string>
#include <vector>

#include "tests/beacon/command_fixture.h"

#include "services/files/file_table.h"

namespace lf::beacon::test {
namespace {

using Rows = std::vector<std::string>;

const char* const kDefaultRecord = "\"\",1325,132,175000,13,890,888,5,0,0\r\n";

// The rows from the first one equal to `first` on (empty when none is).
Rows rowsFrom(const std::string& first) {
    Rows rows;
    for (int r = 1; r <= Screen::kRows; ++r) {
        const std::string row = screen().rowTrimmed(r);
        // An empty list doubles as the "not found yet" flag: rows are skipped until one equals the
        // first, and from then on each is taken whatever it holds.
        if (rows.empty() && row != first) continue;
        rows.push_back(row);
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
}

// ---------------------------------------------------------------- save

const char* const kSaveQuestion = "Save this configuration to disk?  LFKY.CFG file will be overwritten.";

TEST_F(CommandTest, SaveWritesTheDefaultsByteForByte) {
    EXPECT_EQ(command("SY\n"), CommandOutcome::Continue);
    EXPECT_TRUE(allKeysUsed());
    EXPECT_EQ(readFile("LFKY.CFG"), kDefaultRecord);
    EXPECT_EQ(rowsFrom(kSaveQuestion), (Rows{kSaveQuestion, "Y for yes   Y", "LFKY.CFG file updated"}));
    // The configuration block comes first.
    EXPECT_NE(screen().dump().find("CURRENT CONFIGURATION:"), std::string::npos);
    // A missing question would give npos and still pass this comparison; the row check above
    // establishes that it is on the screen.
    EXPECT_LT(screen().dump().find("CURRENT CONFIGURATION:"), screen().dump().find(kSaveQuestion));
}

TEST_F(CommandTest, SavedConfigurationLoadsBackTheSame) {
    // The leading space matches what text entry puts before a line, and it has to survive the
    // round trip too.
    state.identifier = " DE TEST, 1";  // a comma stays inside the quotes
    state.soundHz = 1240;
    state.divisionRatio = 129;
    state.desiredHz = 160000;
    state.wpm = 7.5f;
    state.controlPort = 634;
    state.dataPort = 632;
    state.keyDownValue = 9;
    state.keyUpValue = 1;
    state.pllMode = 1;
    EXPECT_EQ(command("Sy\n"), CommandOutcome::Continue);
    EXPECT_EQ(readFile("LFKY.CFG"), "\" DE TEST, 1\",1240,129,160000,7.5,634,632,9,1,1\r\n");

    // Loading into a separate state means that the values compared below come from the file and
    // not from the state that was saved.
    BeaconState loaded;
    loadConfiguration(loaded);
    EXPECT_EQ(loaded.identifier, state.identifier);
    EXPECT_EQ(loaded.soundHz, state.soundHz);
    EXPECT_EQ(loaded.divisionRatio, state.divisionRatio);
    EXPECT_EQ(loaded.desiredHz, state.desiredHz);
    EXPECT_EQ(loaded.wpm, state.wpm);
    EXPECT_EQ(loaded.controlPort, state.controlPort);
    EXPECT_EQ(loaded.dataPort, state.dataPort);
    EXPECT_EQ(loaded.keyDownValue, state.keyDownValue);
    EXPECT_EQ(loaded.keyUpValue, state.keyUpValue);
    EXPECT_EQ(loaded.pllMode, state.pllMode);
}

class SaveDeclined : public CommandTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(SaveDeclined, KeepsTheOldFile) {
    // These bytes are not a valid record, so any rewrite of the file would show in the comparison.
    writeFile("LFKY.CFG", "OLD\r\n");
    EXPECT_EQ(command(std::string("S") + GetParam() + "\n"), CommandOutcome::Continue);
    EXPECT_TRUE(allKeysUsed());
    EXPECT_EQ(readFile("LFKY.CFG"), "OLD\r\n");
    EXPECT_EQ(screen().dump().find("LFKY.CFG file updated"), std::string::npos);
}

// Only a lone Y or y saves. "yes" and "YY" begin with the right letter and still decline, as does
// Enter by itself.
INSTANTIATE_TEST_SUITE_P(Answers, SaveDeclined, ::testing::Values("n", "yes", "", "YY"));

// An identifier with a quote would read back shifted by one item, so the
// save is refused and the old file kept.
TEST_F(CommandTest, SaveRefusesAnIdentifierWithAQuote) {
    writeFile("LFKY.CFG", kDefaultRecord);
    state.identifier = " DE \"X\"";
    EXPECT_EQ(command("SY\n"), CommandOutcome::Continue);
    EXPECT_TRUE(allKeysUsed());
    EXPECT_EQ(readFile("LFKY.CFG"), kDefaultRecord);
    EXPECT_EQ(rowsFrom(kSaveQuestion),
              (Rows{kSaveQuestion, "Y for yes   Y", "Identifier contains a double quote -- LFKY.CFG not saved"}));
}

// A Ctrl-Z would cut the file's data inside the identifier: the next
// start-up could not read the configuration at all.
TEST_F(CommandTest, SaveRefusesAnIdentifierWithACtrlZ) {
    writeFile("LFKY.CFG", kDefaultRecord);
    state.identifier = std::string(" DE X") + '\x1A';
    EXPECT_EQ(command("SY\n"), CommandOutcome::Continue);
    EXPECT_EQ(readFile("LFKY.CFG"), kDefaultRecord);
    EXPECT_EQ(rowsFrom(kSaveQuestion),
              (Rows{kSaveQuestion, "Y for yes   Y", "Identifier contains a Ctrl-Z -- LFKY.CFG not saved"}));
}

// ---------------------------------------------------------------- text entry

const char* const kEntryPrompt = "Enter text (up to three lines); use \\ instead of commas";

// The keys hold the entered lines and the answers to MORE? in turn; the text is what the message
// must be afterwards.
struct EntryCase {
    const char* keys;  // after N
    const char* text;
};

// GoogleTest calls this to show a parameter. Printing through std::string escapes the line ends,
// so each case stays on one line of the report.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.keys)); }

class TextEntryTable : public CommandTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(TextEntryTable, EveryLineGetsOneLeadingSpace) {
    // N fills the message only, so a preset identifier must come through unchanged.
    // TextEntryScreen checks the opposite direction with I.
    state.identifier = "KEEP";
    EXPECT_EQ(command(std::string("N") + GetParam().keys), CommandOutcome::RestartCycle);
    EXPECT_TRUE(allKeysUsed());
    EXPECT_EQ(state.message, GetParam().text);
    EXPECT_EQ(state.identifier, "KEEP");
}

// In the second case "one" becomes " one", Y asks for another line and " two" is appended. An
// empty line followed by more text still adds its space, but an empty line alone leaves the text
// empty. A fourth line is accepted although the prompt speaks of three. Quotes let a comma
// through; without them the line is refused and typed again, and the backslash in its replacement
// is kept as it is.
INSTANTIATE_TEST_SUITE_P(Lines, TextEntryTable,
                         ::testing::Values(EntryCase{"hello\nn\n", " hello"},
                                           EntryCase{"one\nY\ntwo\nn\n", " one two"},
                                           EntryCase{"one\ny\ntwo\ny\nthree\ny\nfour\nn\n", " one two three four"},
                                           EntryCase{"\ny\nlast\nn\n", "  last"},
                                           EntryCase{"\nn\n", ""},
                                           EntryCase{"one\nyes\n", " one"},
                                           EntryCase{"\"a, b\"\nn\n", " a, b"},
                                           EntryCase{"a, b\na\\ b\nn\n", " a\\ b"}));  // comma refused

TEST_F(CommandTest, TextEntryScreen) {
    EXPECT_EQ(command("Ione\ny\nDE X\nn\n"), CommandOutcome::RestartCycle);
    EXPECT_EQ(state.identifier, " one DE X");
    EXPECT_EQ(state.message, "");
    // The screen is cleared once for the whole entry, so the second prompt appears below the first
    // answer.
    EXPECT_EQ(history.screensBeforeClear.size(), 1u);
    EXPECT_EQ(screenRows(), (Rows{kEntryPrompt, "one", "MORE? (Y FOR YES) y", kEntryPrompt, "DE X",
                                  "MORE? (Y FOR YES) n"}));
}

// ---------------------------------------------------------------- message files

class WriteDeclined : public CommandTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WriteDeclined, WritesNothing) {
    state.message = " HELLO";
    EXPECT_EQ(command(std::string("W") + GetParam() + "\n"), CommandOutcome::AbandonText);
    EXPECT_TRUE(allKeysUsed());
    // An empty directory rules out a file under any name. The keys end with the answer, so a
    // declined question never goes on to ask for a file name.
    EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::current_path()));
}

INSTANTIATE_TEST_SUITE_P(Answers, WriteDeclined, ::testing::Values("n", "yes", ""));

TEST_F(CommandTest, MessageWrittenAndReadBackGainsASpaceAndTheRecordEnd) {
    state.message = " HELLO";
    EXPECT_EQ(command("WY\nMSG.TXT\n"), CommandOutcome::AbandonText);
    EXPECT_TRUE(allKeysUsed());
    // The message is stored as one quoted item with a line end, and this is where the extra
    // characters seen after reading come from.
    EXPECT_EQ(readFile("MSG.TXT"), "\" HELLO\"\r\n");
    EXPECT_EQ(screenRows(),
              (Rows{"", "Write current message to disk? (Y for yes)Y", "", "Enter filename? MSG.TXT"}));

    clearScreen();
    state.message.clear();
    openTextFile("MSG.TXT", 1, FileMode::Input);  // the dialog closes number 1 first
    EXPECT_EQ(command("RMSG.TXT\n"), CommandOutcome::RestartCycle);
    EXPECT_TRUE(allKeysUsed());
    // Reading puts one space in front, drops the two quotes and keeps the line end: the stored "
    // HELLO" already began with a space, so there are now two.
    EXPECT_EQ(state.message, "  HELLO\r\n");
    EXPECT_EQ(screenRows(), (Rows{"", "File name (include path if not in current directory)? MSG.TXT"}));
}

struct ReadCase {
    std::string bytes;
    const char* message;
};

// Escapes control bytes such as 1Ah and the line ends in the report.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.bytes)); }

class ReadMessageTable : public CommandTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadMessageTable, TakesEveryCharacterButQuotesUpToTheEnd) {
    writeFile("IN.TXT", GetParam().bytes);
    EXPECT_EQ(command("RIN.TXT\n"), CommandOutcome::RestartCycle);
    EXPECT_EQ(state.message, GetParam().message);
}

// The leading space is added even for an empty file, unlike a lone empty line in text entry. The
// literal with 1Ah is split in two because a hex escape takes every hex digit that follows, and C
// and D would be read as part of it. Commas and backslashes pass through unchanged, with no need
// for quotes.
INSTANTIATE_TEST_SUITE_P(Files, ReadMessageTable,
                         ::testing::Values(ReadCase{"", " "},
                                           ReadCase{"AB\x1A" "CD", " AB"},          // 1Ah ends the text
                                           ReadCase{"\"X\"Y\"", " XY"},             // quotes dropped
                                           ReadCase{"L1\r\nL2", " L1\r\nL2"},       // line ends kept
                                           ReadCase{"A,B\\C", " A,B\\C"}));

}  // namespace
}  // namespace lf::beacon::test
