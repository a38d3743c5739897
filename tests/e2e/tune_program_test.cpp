// The frequency-setting utility as a script runs it: its results, a break
// while typing, and a report's exit status.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/process.h"
#include "tests/support/trace.h"

namespace lf::test {
namespace {

TEST(TuneProgram, ScriptedCheckOnlyRunEndsAtEndOfInput) {
    TempDir dir;
    ProcessOptions options;
    options.directory = dir.path();
    options.environment = {"LF_TRACE=" + dir.file("trace")};
    options.input = {{0.0, "1\nC\n175000\n"}};
    const ProcessResult result = runProcess(programPath("lftune"), options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Desired Frequency = 175000   Actual frequency = 175000.1"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("Divisor =  132               Sound = 1325"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Actual sound = 1325.758"), std::string::npos);
    // Check-only mode writes no ratio and starts no tone; only the stop
    // sequence that every end runs reaches the timer and speaker ports.
    for (const auto& t : parseTrace(dir.read("trace"))) {
        EXPECT_NE(t.port, 0x378);
        EXPECT_NE(t.port, 0x42);
        EXPECT_NE(t.port, 0x43);
    }
}

TEST(TuneProgram, CtrlCWhileTypingBreaks) {
    TempDir dir;
    ProcessOptions options;
    options.directory = dir.path();
    options.input = {{0.0, "1\nC\n1750\x03"}};
    const ProcessResult result = runProcess(programPath("lftune"), options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find("1750*Break*"), std::string::npos) << result.output;
}

TEST(TuneProgram, ArithmeticFaultReportsWithStatusOne) {
    // Configuration 1 at 1000 Hz gives Sound 5, which the tone generator refuses.
    TempDir dir;
    ProcessOptions options;
    options.directory = dir.path();
    options.input = {{0.0, "1\nR\n1000\n"}};
    const ProcessResult result = runProcess(programPath("lftune"), options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("Illegal function call in module LFTUNE   at address "), std::string::npos)
        << result.output;
}

}  // namespace
}  // namespace lf::test
