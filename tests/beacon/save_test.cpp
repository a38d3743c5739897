// The save command, checked on the screen and the bytes of LFKY.CFG.
#include <ostream>
#include <string>
#include <vector>

#include "tests/beacon/command_fixture.h"

#include "services/console/screen.h"
#include "services/files/file_table.h"

namespace lf::beacon::test {
namespace {

using SaveTest = CommandFixture;

using Rows = std::vector<std::string>;

const char* const kDefaultRecord = "\"\",1325,132,175000,13,890,888,5,0,0\r\n";

// The rows from the first one equal to `first` on (empty when none is).
Rows rowsFrom(const std::string& first) {
    Rows rows;
    for (int r = 1; r <= Screen::kRows; ++r) {
        const std::string row = screen().rowTrimmed(r);
        if (rows.empty() && row != first) continue;
        rows.push_back(row);
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
}

// ---------------------------------------------------------------- save

const char* const kSaveQuestion = "Save this configuration to disk?  LFKY.CFG file will be overwritten.";

TEST_F(SaveTest, SaveWritesTheDefaultsByteForByte) {
    EXPECT_EQ(command("SY\n"), CommandOutcome::Continue);
    EXPECT_TRUE(allKeysUsed());
    EXPECT_EQ(readFile("LFKY.CFG"), kDefaultRecord);
    EXPECT_EQ(rowsFrom(kSaveQuestion), (Rows{kSaveQuestion, "Y for yes   Y", "LFKY.CFG file updated"}));
    // The configuration block comes first.
    EXPECT_NE(screen().dump().find("CURRENT CONFIGURATION:"), std::string::npos);
    EXPECT_LT(screen().dump().find("CURRENT CONFIGURATION:"), screen().dump().find(kSaveQuestion));
}

TEST_F(SaveTest, SavedConfigurationLoadsBackTheSame) {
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

class SaveDeclined : public CommandFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(SaveDeclined, KeepsTheOldFile) {
    writeFile("LFKY.CFG", "OLD\r\n");
    EXPECT_EQ(command(std::string("S") + GetParam() + "\n"), CommandOutcome::Continue);
    EXPECT_TRUE(allKeysUsed());
    EXPECT_EQ(readFile("LFKY.CFG"), "OLD\r\n");
    EXPECT_EQ(screen().dump().find("LFKY.CFG file updated"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Answers, SaveDeclined, ::testing::Values("n", "yes", "", "YY"));

// An identifier with a quote would read back shifted by one item, so the
// save is refused and the old file kept.
TEST_F(SaveTest, SaveRefusesAnIdentifierWithAQuote) {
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
TEST_F(SaveTest, SaveRefusesAnIdentifierWithACtrlZ) {
    writeFile("LFKY.CFG", kDefaultRecord);
    state.identifier = std::string(" DE X") + '\x1A';
    EXPECT_EQ(command("SY\n"), CommandOutcome::Continue);
    EXPECT_EQ(readFile("LFKY.CFG"), kDefaultRecord);
    EXPECT_EQ(rowsFrom(kSaveQuestion),
              (Rows{kSaveQuestion, "Y for yes   Y", "Identifier contains a Ctrl-Z -- LFKY.CFG not saved"}));
}

}  // namespace
}  // namespace lf::beacon::test
