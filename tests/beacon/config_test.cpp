// Reading LFKY.CFG, alone and at start-up.
#include <filesystem>
#include <optional>
#include <string>

#include "services/files/file_table.h"
#include "services/ground/run_time_error.h"
#include "tests/beacon/keying_fixture.h"
#include "tests/support/run_time_error.h"

namespace lf::beacon::test {
namespace {

using ConfigTest = KeyingFixture;

// Ten items in file order: identifier, tone, ratio, wanted frequency, speed, control port, data
// port, key-down byte, key-up byte and PLL mode. The quotes keep the comma inside the first item.
// Each value differs from its counterpart in kDefaultsFile, so a field still holding that default
// would show.
const char* const kGoodFile = "\"VVV, DE TEST\",1240,129,160000,18.5,634,632,7,1,1\r\n";
const char* const kDefaultsFile = "\"\",1325,132,175000,13,890,888,5,0,0\r\n";

TEST_F(ConfigTest, ConfigurationIsReadIntoTheFields) {
    writeFile("LFKY.CFG", kGoodFile);
    loadConfiguration(state);
    EXPECT_EQ(state.identifier, "VVV, DE TEST");
    EXPECT_EQ(state.soundHz, 1240);
    EXPECT_EQ(state.divisionRatio, 129);
    EXPECT_EQ(state.desiredHz, 160000);
    // 18.5 has an exact binary form, so the single-precision field can be compared for equality.
    EXPECT_EQ(state.wpm, 18.5f);
    EXPECT_EQ(state.controlPort, 634);
    EXPECT_EQ(state.dataPort, 632);
    EXPECT_EQ(state.keyDownValue, 7);
    EXPECT_EQ(state.keyUpValue, 1);
    EXPECT_EQ(state.pllMode, 1);
    EXPECT_EQ(state.message, "") << "the message is not part of the file";
    EXPECT_NO_THROW(loadConfiguration(state)) << "the file was closed: it can be opened again as file 1";
}

TEST_F(ConfigTest, UnusableConfigurationEndsTheStartUp) {
    struct Case {
        const char* name;
        const char* contents;  // nullptr: no file
        RunTimeError error;
        // Set for the speed cases alone. Where it is null, the start-up text is checked by its
        // opening words and the example's path instead.
        const char* reason = nullptr;  // the refusal's own second line, kept at start-up
    };
    const char* const speedReason = "LFKY.CFG: the code speed must be from 0.01 to 100 WPM";
    // The speeds .0099 and 100.5 lie just outside the two limits, while 1E-30 and 1E30 lie far
    // beyond them. 40000 is above 32767, the largest signed 16-bit value, and the nine-item record
    // runs out where the tenth is read.
    const Case cases[] = {
        {"missing", nullptr, RunTimeError::FileNotFound},
        {"nine items", "\"\",1325,132,175000,13,890,888,5,0\r\n", RunTimeError::InputPastEndOfFile},
        {"key value beyond 16 bits", "\"\",1325,132,175000,13,890,888,40000,0,0\r\n", RunTimeError::Overflow},
        {"speed 0", "\"\",1325,132,175000,0,890,888,5,0,0\r\n", RunTimeError::IllegalFunctionCall, speedReason},
        {"negative speed", "\"\",1325,132,175000,-13,890,888,5,0,0\r\n", RunTimeError::IllegalFunctionCall,
         speedReason},
        {"speed above 100", "\"\",1325,132,175000,100.5,890,888,5,0,0\r\n", RunTimeError::IllegalFunctionCall,
         speedReason},
        {"speed 1E30", "\"\",1325,132,175000,1E30,890,888,5,0,0\r\n", RunTimeError::IllegalFunctionCall,
         speedReason},
        {"speed below 0.01", "\"\",1325,132,175000,.0099,890,888,5,0,0\r\n", RunTimeError::IllegalFunctionCall,
         speedReason},
        {"speed 1E-30", "\"\",1325,132,175000,1E-30,890,888,5,0,0\r\n", RunTimeError::IllegalFunctionCall,
         speedReason},
    };
    const std::string folder = std::filesystem::current_path().string();
    for (const Case& c : cases) {
        // Removing a file that is not there is no error, so this also works in the first round.
        // Without it the null-contents case could find a file from an earlier round.
        std::filesystem::remove("LFKY.CFG");
        if (c.contents != nullptr) writeFile("LFKY.CFG", c.contents);
        EXPECT_RUN_TIME_ERROR(loadConfiguration(state), c.error) << c.name;
        // Closes whatever the failed load left open, so that the start-up call begins with the
        // same file table as the plain call did.
        closeAllFilesAtExit();
        // At start-up the same error, with a line saying what to do.
        const auto e = lf::test::raisedBy([&] { loadStartConfiguration(state); });
        closeAllFilesAtExit();
        // ADD_FAILURE records the failure but does not leave the loop, and an empty result must
        // not be dereferenced below.
        if (!e) {
            ADD_FAILURE() << c.name << ": no error at start-up";
            continue;
        }
        EXPECT_EQ(e->error(), c.error) << c.name;
        if (c.reason) {
            EXPECT_EQ(e->detail(), c.reason) << c.name;
            continue;
        }
        const std::string expected = c.contents == nullptr ? "No LFKY.CFG in " + folder + ": copy the example "
                                                           : "LFKY.CFG in " + folder + " cannot be read; the example ";
        // Searching backwards from position 0 can match only at the very start, so this is a
        // "begins with" test that gives 0 on a match and npos otherwise.
        EXPECT_EQ(e->detail().rfind(expected, 0), 0u) << e->detail();
        EXPECT_NE(e->detail().find("/examples/LFKY.CFG"), std::string::npos) << e->detail();
    }
}

// Every value a start-up would refuse is refused before anything is written,
// with a line that says which and why; the start-up and a reload share it.
TEST_F(ConfigTest, SettingsTheStartUpCouldNotUseAreRefusedBeforeAnyOutput) {
    struct Case {
        const char* name;
        const char* record;
        std::optional<RunTimeError> error;  // nothing: accepted
        const char* reason;
    };
    // Values that are too low expect IllegalFunctionCall, values that are too high expect
    // Overflow. The last item, which loads into pllMode, is 1 in the fixed-ratio records and 0 in
    // the others.
    const Case cases[] = {
        {"the defaults", kDefaultsFile, std::nullopt, ""},
        {"a fixed ratio of 132", "\"\",1325,132,175000,13,890,888,5,0,1\r\n", std::nullopt, ""},
        {"a 4000-Hz typo for the frequency", "\"\",1325,132,4000,13,890,888,5,0,0\r\n",
         RunTimeError::IllegalFunctionCall,
         "LFKY.CFG: 4000 Hz gives a tone of 20 Hz, below the timer's 37 Hz"},
        {"a fixed ratio of 2^24", "\"\",1325,16777216,175000,13,890,888,5,0,1\r\n", RunTimeError::Overflow,
         "LFKY.CFG: a ratio of 16777216, which cannot be output (above 32767)"},
        {"a fixed ratio of 40000", "\"\",1325,40000,175000,13,890,888,5,0,1\r\n", RunTimeError::Overflow,
         "LFKY.CFG: a ratio of 40000, which cannot be output (above 32767)"},
        {"a tone item of 30 Hz", "\"\",30,132,175000,13,890,888,5,0,0\r\n", RunTimeError::IllegalFunctionCall,
         "LFKY.CFG: a tone of 30 Hz, below the timer's 37 Hz"},
        {"a negative tone item", "\"\",-1325,132,175000,13,890,888,5,0,0\r\n", RunTimeError::IllegalFunctionCall,
         "LFKY.CFG: a tone of -1325 Hz, below the timer's 37 Hz"},
        {"a tone item of 40000 Hz", "\"\",40000,132,175000,13,890,888,5,0,0\r\n", RunTimeError::Overflow,
         "LFKY.CFG: a tone of 40000 Hz, above the timer's 32767 Hz"},
        {"a control port of 70000", "\"\",1325,132,175000,13,70000,888,5,0,0\r\n", RunTimeError::Overflow,
         "LFKY.CFG: the port address 70000 is beyond 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("LFKY.CFG", c.record);
        // A fresh copy for each record keeps the ratio, tone and actual frequency of one case out
        // of the next.
        BeaconState trial = state;
        // Called outside raisedBy because every record here has to be readable: a throw at this
        // point fails the test, and a refusal can come only from checkSettings.
        loadConfiguration(trial);
        const auto writes = station.writes.size();
        const auto e = lf::test::raisedBy([&] { checkSettings(trial); });
        EXPECT_EQ(station.writes.size(), writes) << "nothing output";
        if (!c.error) {
            // The message is evaluated only when the expectation fails, and then there is an error
            // to dereference.
            EXPECT_FALSE(e) << e->detail();
            EXPECT_EQ(trial.divisionRatio, 132) << "the search's ratio";
            EXPECT_EQ(trial.soundHz, 1325) << "and tone";
            // Single-precision values near 175000 are 1/64 apart, so the literal and the field
            // must both round to 175000.09375.
            EXPECT_EQ(trial.actualHz, 175000.1f);
            continue;
        }
        // Leaves the whole test when there is no error, since the next two checks dereference it.
        ASSERT_TRUE(e);
        EXPECT_EQ(e->error(), *c.error);
        EXPECT_EQ(e->detail(), c.reason);
    }
}

}  // namespace
}  // namespace lf::beacon::test
