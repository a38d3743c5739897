// The frequency-setting utility as a script runs it: its results, a break
// while typing, and a report's exit status.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/trace.h"

namespace lf::test {
namespace {

// lftune in `dir`, typed `input` at once, its input ending after it.
ProcessResult runTune(const TempDir& dir, const std::string& input, std::vector<std::string> env = {}) {
    ProcessOptions options = inDirectory(dir, std::move(env));
    options.input = {{0.0, input}};
    return runProcess(programPath("lftune"), options);
}

TEST(TuneProgram, ScriptedCheckOnlyRunEndsAtEndOfInput) {
    TempDir dir;
    const ProcessResult result = runTune(dir, "1\nC\n175000\n", {"LF_TRACE=" + dir.file("trace")});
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
    const ProcessResult result = runTune(dir, "1\nC\n1750\x03");
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find("1750*Break*"), std::string::npos) << result.output;
}

TEST(TuneProgram, UnattendedHangupStillEndsIt) {
    // Only the beacon has settings to read again.
    TempDir dir;
    ProcessOptions options = inDirectory(dir, {"LF_UNATTENDED=1"});
    options.closeInputAtEnd = false;
    options.signalAfterSeconds = 1.0;
    options.signal = SIGHUP;
    const ProcessResult result = runProcess(programPath("lftune"), options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 128 + SIGHUP) << result.output;
}

TEST(TuneProgram, ArithmeticFaultReportsWithStatusOne) {
    // Configuration 1 at 5090912 Hz gives Sound 39771, beyond the 16 bits of
    // the tone's frequency.
    TempDir dir;
    const ProcessResult result = runTune(dir, "1\nR\n5090912\n");
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("Overflow in module LFTUNE   at address "), std::string::npos)
        << result.output;
}

}  // namespace
}  // namespace lf::test
