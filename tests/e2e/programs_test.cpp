// The programs as a user or a script runs them: start-up, reports, exit
// statuses, the trace of what reached the ports, and the keying decoded back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <signal.h>

#include "tests/support/process.h"
#include "tests/support/trace.h"

namespace lf::test {
namespace {

// One LFKY.CFG record, ended by CR LF. StartTraceShowsRatioThenToneStart relies on two fields: 132
// is expected as the first value written to port 378h, and 1325 is the tone in Hz whose timer
// divisor is looked for. Change either and that test's expected bytes must change with it.
const std::string kDefaultsRecord = "\"\",1325,132,175000,13,890,888,5,0,0\r\n";

// Runs the child in the test's own directory, which is where the tests write LFKY.CFG, so a test
// that writes none exercises the missing file.
ProcessOptions inDirectory(const TempDir& dir, std::vector<std::string> env = {}) {
    ProcessOptions options;
    options.directory = dir.path();
    options.environment = std::move(env);
    return options;
}

TEST(BeaconProgram, UnusableConfigurationReportsAndFails) {
    struct Case {
        const char* name;
        const char* record;  // nullptr: no file
        const char* report;
    };
    // The speed is the fifth field. Zero and a negative value must give the same report, while the
    // missing file gives its own.
    const Case cases[] = {
        {"missing", nullptr, "\r\nFile not found in module LFBEACON at address "},
        {"speed 0", "\"\",1325,132,175000,0,890,888,5,0,0\r\n", "\r\nIllegal function call in module LFBEACON at address "},
        {"negative speed", "\"\",1325,132,175000,-5,890,888,5,0,0\r\n",
         "\r\nIllegal function call in module LFBEACON at address "},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.record) dir.write("LFKY.CFG", c.record);
        ProcessOptions options = inDirectory(dir, {"LF_TRACE=" + dir.file("trace")});
        const ProcessResult result = runProcess(programPath("lfbeacon"), options);
        ASSERT_FALSE(result.timedOut) << c.name;
        EXPECT_EQ(result.status, 1) << c.name;
        const std::string report = c.report;
        const auto at = result.output.find(report);
        // Must stop here when nothing is found: npos plus the report's length would wrap round to
        // a small offset, and the checks below would read unrelated text.
        ASSERT_NE(at, std::string::npos) << c.name << ": " << result.output;
        const std::string rest = result.output.substr(at + report.size());
        // What follows is four characters, a colon, four more and CR LF: 4 + 1 + 4 + 2 = 11. The
        // length check keeps rest[4] and substr(9, 2) in range, and substr would throw on a
        // shorter text.
        ASSERT_GE(rest.size(), 11u) << c.name;
        EXPECT_EQ(rest[4], ':') << c.name;
        EXPECT_EQ(rest.substr(9, 2), "\r\n") << c.name;
        EXPECT_EQ(result.output.find("Hit any key"), std::string::npos) << c.name << ": no hold when redirected";
        // Nothing was keyed: the control register never saw the key-down byte.
        for (const auto& line : parseTrace(dir.read("trace")))
            EXPECT_FALSE(line.port == 0x37A && line.value == 5) << c.name;
    }
}

TEST(BeaconProgram, StartTraceShowsRatioThenToneStart) {
    TempDir dir;
    dir.write("LFKY.CFG", kDefaultsRecord);
    ProcessOptions options = inDirectory(dir, {"LF_TRACE=" + dir.file("trace")});
    // Q asks to quit, and Y with Enter confirms. The delay lets the start sequence reach the trace
    // before the beacon is told to end.
    options.input = {{2.5, "QY\n"}};
    const ProcessResult result = runProcess(programPath("lfbeacon"), options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Frequency synthesizer and beacon identifier by Dorvane"), std::string::npos);
    EXPECT_NE(result.output.find("CURRENT CONFIGURATION:"), std::string::npos);
    EXPECT_NE(result.output.find("Output port: 0378H"), std::string::npos);

    const auto trace = parseTrace(dir.read("trace"));
    // Entry 0 is the ratio and entries 1 to 6 are the start sequence, so the fixed indexes below
    // need at least seven lines.
    ASSERT_GE(trace.size(), 8u);
    EXPECT_EQ(trace[0].port, 0x378);
    EXPECT_EQ(trace[0].value, 132);
    // Port and value of each write in order. The loop compares the ports only; the one value
    // checked is B6h, at trace[4], which is start[3] moved on by the ratio write.
    const std::vector<std::pair<std::uint16_t, std::uint8_t>> start = {
        {0x21, 0}, {0x40, 0x00}, {0x40, 0x08}, {0x43, 0xB6}, {0x61, 0}, {0x21, 0}};
    for (std::size_t i = 0; i < start.size(); ++i) EXPECT_EQ(trace[1 + i].port, start[i].first) << i;
    EXPECT_EQ(trace[4].value, 0xB6);
    bool divisorSeen = false;
    // The divisor goes out low byte first: 84h then 03h make 0384h, which is 900, the PC timer
    // clock of 1193180 Hz divided by 1325 and cut to a whole number. The two writes must be
    // neighbours in the trace.
    for (std::size_t i = 0; i + 1 < trace.size(); ++i)
        if (trace[i].port == 0x42 && trace[i].value == 0x84 && trace[i + 1].port == 0x42 && trace[i + 1].value == 0x03)
            divisorSeen = true;
    EXPECT_TRUE(divisorSeen) << "divisor 900 on 0042h";
    // At the end the tone is off: the last write to 61h clears gate and speaker.
    std::uint8_t lastSpeaker = 0xFF;
    // The start value FFh has both low bits set, so a trace without a write to 61h fails the check
    // instead of passing it.
    for (const auto& t : trace)
        if (t.port == 0x61) lastSpeaker = t.value;
    EXPECT_EQ(lastSpeaker & 0x03, 0);
}

TEST(BeaconProgram, KeysTheIdentifierAsMorse) {
    TempDir dir;
    dir.write("LFKY.CFG", "\"TEST DE LF\",1325,132,175000,25,890,888,5,0,0\r\n");
    ProcessOptions options = inDirectory(dir, {"LF_TRACE=" + dir.file("trace")});
    // With standard Morse spacing the text takes 67 dot lengths, about 3.2 s at 25 WPM, so it can
    // be keyed in full before the quit arrives.
    options.input = {{9.0, "QY\n"}};
    const ProcessResult result = runProcess(programPath("lfbeacon"), options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0);
    const auto trace = parseTrace(dir.read("trace"));
    const auto marks = keyIntervals(trace, 0x37A, 5);
    const std::string decoded = decodeMorse(marks);
    // Only the first ten characters count, because the beacon repeats its identifier until it is
    // told to quit.
    EXPECT_EQ(decoded.substr(0, 10), "TEST DE LF") << decoded;
    // At the configured speed: a dot of 1.2 / 25 s (the median of the
    // shortest marks; this test does not judge the jitter).
    std::vector<double> lengths;
    for (const auto& m : marks) lengths.push_back(m.second - m.first);
    std::sort(lengths.begin(), lengths.end());
    ASSERT_GE(lengths.size(), 10u);
    // One pass has 18 marks, 13 of them dots. Sorted, the entry a quarter of the way up (18 / 4 =
    // 4) is therefore a dot, and neither a single odd mark nor the dashes move it. The tolerance
    // is a tenth of 48 ms.
    EXPECT_NEAR(lengths[lengths.size() / 4], 1.2 / 25, 1.2 / 25 * 0.1);
    // The key is up at the end.
    std::uint8_t lastKey = 0xFF;
    for (const auto& t : trace)
        if (t.port == 0x37A) lastKey = t.value;
    EXPECT_EQ(lastKey, 0);
}

TEST(BeaconProgram, TerminationSignalLiftsKeyAndStopsTone) {
    TempDir dir;
    dir.write("LFKY.CFG", "\"EEEEEEEEEEEEEEEEEEEE\",1325,132,175000,13,890,888,5,0,0\r\n");
    // SIGHUP ends the beacon here because LF_UNATTENDED is not set; with it set, the beacon
    // reloads its configuration instead.
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
        ProcessOptions options = inDirectory(dir, {"LF_TRACE=" + dir.file("trace")});
        // Input stays open, so the signal and not an end of input is what ends the run.
        options.closeInputAtEnd = false;
        options.signalAfterSeconds = 3.0;
        options.signal = sig;
        // The three runs share one directory. Removing the trace keeps a key-up left by the
        // previous signal from being taken for this one's.
        std::remove(dir.file("trace").c_str());
        const ProcessResult result = runProcess(programPath("lfbeacon"), options);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 128 + sig);
        const auto trace = parseTrace(dir.read("trace"));
        std::uint8_t lastKey = 0xFF, lastSpeaker = 0xFF;
        for (const auto& t : trace) {
            if (t.port == 0x37A) lastKey = t.value;
            if (t.port == 0x61) lastSpeaker = t.value;
        }
        EXPECT_EQ(lastKey, 0) << "signal " << sig;
        EXPECT_EQ(lastSpeaker & 0x03, 0) << "signal " << sig;
    }
}

TEST(BeaconProgram, TerminationSignalEndsAMinuteLongDotAtOnce) {
    TempDir dir;
    // 0.02 WPM: a dot of 60 s, which is under way when the signal comes.
    dir.write("LFKY.CFG", "\"E\",1325,132,175000,0.02,890,888,5,0,0\r\n");
    ProcessOptions options = inDirectory(dir, {"LF_TRACE=" + dir.file("trace")});
    options.closeInputAtEnd = false;
    options.signalAfterSeconds = 3.0;
    options.signal = SIGTERM;
    // The time taken includes start-up and the 3 s before the signal, so the limit below leaves
    // one second for both start-up and the orderly end.
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult result = runProcess(programPath("lfbeacon"), options);
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 128 + SIGTERM);
    // Well inside the watchdog's 2 s, which would end it from outside.
    EXPECT_LT(taken.count(), 3.0 + 1.0);
    const auto trace = parseTrace(dir.read("trace"));
    std::vector<std::uint8_t> keys;
    for (const auto& t : trace)
        if (t.port == 0x37A) keys.push_back(t.value);
    // The whole list is compared, so a second key-down or a repeated key-up fails as well.
    EXPECT_EQ(keys, (std::vector<std::uint8_t>{5, 0})) << "the dot, then the key-up of the end";
}

TEST(TuneProgram, ScriptedCheckOnlyRunEndsAtEndOfInput) {
    TempDir dir;
    ProcessOptions options = inDirectory(dir, {"LF_TRACE=" + dir.file("trace")});
    // The answers are configuration 1, C for check only, and the frequency. Nothing follows them,
    // so the program meets the end of input at its next read.
    options.input = {{0.0, "1\nC\n175000\n"}};
    const ProcessResult result = runProcess(programPath("lftune"), options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.output;
    // 175000 / 1325 is about 132.08, which gives the divisor 132. The actual sound times that
    // divisor, 1325.758 × 132, is 175000.06, shown as 175000.1.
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
    ProcessOptions options = inDirectory(dir);
    // The 03h byte is Ctrl-C, arriving after four digits and before any Enter.
    options.input = {{0.0, "1\nC\n1750\x03"}};
    const ProcessResult result = runProcess(programPath("lftune"), options);
    ASSERT_FALSE(result.timedOut);
    // A break typed at a question is a normal end with status 0, unlike a signal, which gives 128
    // plus its number.
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find("1750*Break*"), std::string::npos) << result.output;
}

TEST(TuneProgram, ArithmeticFaultReportsWithStatusOne) {
    // Configuration 1 at 1000 Hz gives Sound 5, which the tone generator refuses.
    TempDir dir;
    ProcessOptions options = inDirectory(dir);
    // R runs the tone where C would only calculate, so the refused value does reach the tone
    // generator.
    options.input = {{0.0, "1\nR\n1000\n"}};
    const ProcessResult result = runProcess(programPath("lftune"), options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 1);
    // The module name is padded to eight characters before the separating blank, hence three
    // blanks after LFTUNE and one after LFBEACON.
    EXPECT_NE(result.output.find("Illegal function call in module LFTUNE   at address "), std::string::npos)
        << result.output;
}

}  // namespace
}  // namespace lf::test
