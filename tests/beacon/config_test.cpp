// Reading LFKY.CFG, alone and at start-up.
#include <filesystem>
#include <string>

#include "services/files/file_table.h"
#include "services/ground/run_time_error.h"
#include "tests/beacon/keying_fixture.h"
#include "tests/support/run_time_error.h"

namespace lf::beacon::test {
namespace {

using ConfigTest = KeyingFixture;

const char* const kGoodFile = "\"VVV, DE TEST\",1240,129,160000,18.5,634,632,7,1,1\r\n";

TEST_F(ConfigTest, ConfigurationIsReadIntoTheFields) {
    writeFile("LFKY.CFG", kGoodFile);
    loadConfiguration(state);
    EXPECT_EQ(state.identifier, "VVV, DE TEST");
    EXPECT_EQ(state.soundHz, 1240);
    EXPECT_EQ(state.divisionRatio, 129);
    EXPECT_EQ(state.desiredHz, 160000);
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
        const char* reason = nullptr;  // the refusal's own second line, kept at start-up
    };
    const char* const speedReason = "LFKY.CFG: the code speed must be above 0 WPM";
    const Case cases[] = {
        {"missing", nullptr, RunTimeError::FileNotFound},
        {"nine items", "\"\",1325,132,175000,13,890,888,5,0\r\n", RunTimeError::InputPastEndOfFile},
        {"key value beyond 16 bits", "\"\",1325,132,175000,13,890,888,40000,0,0\r\n", RunTimeError::Overflow},
        {"speed 0", "\"\",1325,132,175000,0,890,888,5,0,0\r\n", RunTimeError::IllegalFunctionCall, speedReason},
        {"negative speed", "\"\",1325,132,175000,-13,890,888,5,0,0\r\n", RunTimeError::IllegalFunctionCall,
         speedReason},
    };
    const std::string folder = std::filesystem::current_path().string();
    for (const Case& c : cases) {
        std::filesystem::remove("LFKY.CFG");
        if (c.contents != nullptr) writeFile("LFKY.CFG", c.contents);
        EXPECT_RUN_TIME_ERROR(loadConfiguration(state), c.error) << c.name;
        closeAllFilesAtExit();
        // At start-up the same error, with a line saying what to do.
        const auto e = lf::test::raisedBy([&] { loadStartConfiguration(state); });
        closeAllFilesAtExit();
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
        EXPECT_EQ(e->detail().rfind(expected, 0), 0u) << e->detail();
        EXPECT_NE(e->detail().find("/examples/LFKY.CFG"), std::string::npos) << e->detail();
    }
}

}  // namespace
}  // namespace lf::beacon::test
