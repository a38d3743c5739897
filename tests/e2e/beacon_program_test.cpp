// The beacon as a user or a script runs it: start-up, reports, exit statuses,
// the trace of what reached the ports, and the keying decoded back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <sys/resource.h>

#include "tests/support/process.h"
#include "tests/support/trace.h"

namespace lf::test {
namespace {

const std::string kDefaultsRecord = "\"\",1325,132,175000,13,890,888,5,0,0\r\n";
// The line that names the hardware, on the simulated PC.
const std::string kSimulatedHardware = "Keying: sim (simulated: nothing is keyed); tone: sim (simulated: silent)";

// The beacon in `dir` with its trace on and its input left open, until `sig`
// comes `seconds` after the start.
ProcessOptions signalledAfter(const TempDir& dir, double seconds, int sig) {
    ProcessOptions options = inDirectory(dir, {"LF_TRACE=" + dir.file("trace")});
    options.closeInputAtEnd = false;
    options.signalAfterSeconds = seconds;
    options.signal = sig;
    return options;
}

TEST(BeaconProgram, UnusableConfigurationReportsAndFails) {
    struct Case {
        const char* name;
        const char* record;  // nullptr: no file
        const char* report;
        const char* help;  // how the second line starts, after the folder
        std::vector<std::string> environment = {};
    };
    const Case cases[] = {
        {"missing", nullptr, "\r\nFile not found in module LFBEACON at address ", "No LFKY.CFG in "},
        {"speed 0", "\"\",1325,132,175000,0,890,888,5,0,0\r\n", "\r\nIllegal function call in module LFBEACON at address ",
         "LFKY.CFG: the code speed must be from 0.01 to 100 WPM"},
        {"negative speed", "\"\",1325,132,175000,-5,890,888,5,0,0\r\n",
         "\r\nIllegal function call in module LFBEACON at address ", "LFKY.CFG: the code speed must be from 0.01 to 100 WPM"},
        {"speed 1E30", "\"\",1325,132,175000,1E30,890,888,5,0,0\r\n",
         "\r\nIllegal function call in module LFBEACON at address ", "LFKY.CFG: the code speed must be from 0.01 to 100 WPM"},
        {"speed 1E-6", "\"\",1325,132,175000,1E-6,890,888,5,0,0\r\n",
         "\r\nIllegal function call in module LFBEACON at address ", "LFKY.CFG: the code speed must be from 0.01 to 100 WPM"},
        {"a 4000-Hz typo", "\"\",1325,132,4000,13,890,888,5,0,0\r\n",
         "\r\nIllegal function call in module LFBEACON at address ",
         "LFKY.CFG: 4000 Hz gives a tone of 20 Hz, below the timer's 37 Hz"},
        // A shifting mode has nothing to shift with a fixed ratio of 0: it would key a plain carrier.
        {"FSK with a fixed ratio of 0", "\"\",1325,0,175000,13,890,888,5,0,1\r\n",
         "\r\nIllegal function call in module LFBEACON at address ",
         "LF_KEYING=fsk:4 needs a ratio to shift by, but LFKY.CFG gives a fixed ratio of 0; set the PLL's fixed ratio "
         "there, or use LF_KEYING=onoff",
         {"LF_KEYING=fsk:4", "LF_TONE=wav:tone.wav"}},
        {"DFCW with a fixed ratio of 0", "\"\",1325,0,175000,13,890,888,5,0,1\r\n",
         "\r\nIllegal function call in module LFBEACON at address ", "LF_KEYING=dfcw:10 needs a ratio to shift by",
         {"LF_KEYING=dfcw:10", "LF_TONE=wav:tone.wav"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.record) dir.write("LFKY.CFG", c.record);
        std::vector<std::string> environment = c.environment;
        environment.push_back("LF_TRACE=" + dir.file("trace"));
        ProcessOptions options = inDirectory(dir, environment);
        const ProcessResult result = runProcess(programPath("lfbeacon"), options);
        ASSERT_FALSE(result.timedOut) << c.name;
        EXPECT_EQ(result.status, 78) << c.name << ": a configuration that would fail again";
        const std::string report = c.report;
        const auto at = result.output.find(report);
        ASSERT_NE(at, std::string::npos) << c.name << ": " << result.output;
        const std::string rest = result.output.substr(at + report.size());
        ASSERT_GE(rest.size(), 11u) << c.name;
        EXPECT_EQ(rest[4], ':') << c.name;
        EXPECT_EQ(rest.substr(9, 2), "\r\n") << c.name;
        // The second line says what to do.
        const std::string help = rest.substr(11, rest.find("\r\n", 11) - 11);
        EXPECT_EQ(help.rfind(c.help, 0), 0u) << c.name << ": " << help;
        if (!c.record) {
            EXPECT_EQ(help, "No LFKY.CFG in " + dir.path() + help.substr(help.find(':'))) << help;
            EXPECT_NE(help.find("/examples/LFKY.CFG there"), std::string::npos) << help;
            // The example it names is one that exists: in a build never
            // installed, the source tree's.
            const std::string example = help.substr(help.find("the example ") + 12);
            EXPECT_EQ(::access(example.substr(0, example.find(" there")).c_str(), R_OK), 0) << help;
        }
        EXPECT_NE(result.output.find("calibrating loop timing"), std::string::npos) << c.name << ": read after it";
        EXPECT_EQ(result.output.find("Hit any key"), std::string::npos) << c.name << ": no hold when redirected";
        // Nothing was keyed: the control register never saw the key-down byte.
        for (const auto& line : parseTrace(dir.read("trace")))
            EXPECT_FALSE(line.port == 0x37A && line.value == 5) << c.name;
    }
}

TEST(BeaconProgram, MissingPortDeviceStopsBeforeTheCalibration) {
    TempDir dir;
    dir.write("LFKY.CFG", kDefaultsRecord);
    ProcessOptions options =
        inDirectory(dir, {"LF_IO=ppdev", "LF_PARPORT=378:" + dir.file("parport9"), "LF_TRACE=" + dir.file("trace")});
    const ProcessResult result = runProcess(programPath("lfbeacon"), options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 69) << "a device that may come: EX_UNAVAILABLE";
    EXPECT_NE(result.output.find("\r\nDevice unavailable in module LFBEACON at address "), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find(dir.file("parport9") + " (port 378h) is missing"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("calibrating"), std::string::npos) << result.output;
    for (const auto& line : parseTrace(dir.read("trace")))
        EXPECT_TRUE(line.port != 0x378 && line.port != 0x37A) << "the parallel port is not written";
}

TEST(BeaconProgram, StartTraceShowsRatioThenToneStart) {
    TempDir dir;
    dir.write("LFKY.CFG", kDefaultsRecord);
    ProcessOptions options = inDirectory(dir, {"LF_TRACE=" + dir.file("trace")});
    options.input = {{2.5, "QY\n"}};
    const ProcessResult result = runProcess(programPath("lfbeacon"), options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Frequency synthesizer and beacon identifier by Dorvane"), std::string::npos);
    EXPECT_NE(result.output.find("CURRENT CONFIGURATION:"), std::string::npos);
    EXPECT_NE(result.output.find("Output port: 0378H"), std::string::npos);

    const auto trace = parseTrace(dir.read("trace"));
    ASSERT_GE(trace.size(), 8u);
    EXPECT_EQ(trace[0].port, 0x378);
    EXPECT_EQ(trace[0].value, 132);
    const std::vector<std::pair<std::uint16_t, std::uint8_t>> start = {
        {0x21, 0}, {0x40, 0x00}, {0x40, 0x08}, {0x43, 0xB6}, {0x61, 0}, {0x21, 0}};
    for (std::size_t i = 0; i < start.size(); ++i) EXPECT_EQ(trace[1 + i].port, start[i].first) << i;
    EXPECT_EQ(trace[4].value, 0xB6);
    bool divisorSeen = false;
    for (std::size_t i = 0; i + 1 < trace.size(); ++i)
        if (trace[i].port == 0x42 && trace[i].value == 0x84 && trace[i + 1].port == 0x42 && trace[i + 1].value == 0x03)
            divisorSeen = true;
    EXPECT_TRUE(divisorSeen) << "divisor 900 on 0042h";
    // At the end the tone is off: the last write to 61h clears gate and speaker.
    EXPECT_EQ(lastValue(trace, 0x61) & 0x03, 0);
}

TEST(BeaconProgram, KeysTheIdentifierAsMorse) {
    TempDir dir;
    dir.write("LFKY.CFG", "\"TEST DE LF\",1325,132,175000,25,890,888,5,0,0\r\n");
    ProcessOptions options = inDirectory(dir, {"LF_TRACE=" + dir.file("trace")});
    options.input = {{9.0, "QY\n"}};
    const ProcessResult result = runProcess(programPath("lfbeacon"), options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0);
    const auto trace = parseTrace(dir.read("trace"));
    const auto marks = keyIntervals(trace, 0x37A, 5);
    const std::string decoded = decodeMorse(marks);
    EXPECT_EQ(decoded.substr(0, 10), "TEST DE LF") << decoded;
    // At the configured speed: a dot of 1.2 / 25 s (the median of the
    // shortest marks; this test does not judge the jitter).
    std::vector<double> lengths;
    for (const auto& m : marks) lengths.push_back(m.second - m.first);
    std::sort(lengths.begin(), lengths.end());
    ASSERT_GE(lengths.size(), 10u);
    EXPECT_NEAR(lengths[lengths.size() / 4], 1.2 / 25, 1.2 / 25 * 0.1);
    // The key is up at the end.
    EXPECT_EQ(lastValue(trace, 0x37A), 0);
}

TEST(BeaconProgram, TerminationSignalLiftsKeyAndStopsTone) {
    TempDir dir;
    dir.write("LFKY.CFG", "\"EEEEEEEEEEEEEEEEEEEE\",1325,132,175000,13,890,888,5,0,0\r\n");
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
        const ProcessOptions options = signalledAfter(dir, 3.0, sig);
        std::remove(dir.file("trace").c_str());
        const ProcessResult result = runProcess(programPath("lfbeacon"), options);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 128 + sig);
        const auto trace = parseTrace(dir.read("trace"));
        EXPECT_EQ(lastValue(trace, 0x37A), 0) << "signal " << sig;
        EXPECT_EQ(lastValue(trace, 0x61) & 0x03, 0) << "signal " << sig;
    }
}

TEST(BeaconProgram, UnattendedKeysUntilTerminatedAndLogsWholeLines) {
    // As under a service manager: input at its end from the start, no
    // terminal, output to a log.
    TempDir dir;
    dir.write("LFKY.CFG", "\"EEEEEEEEEEEEEEEEEEEE\",1325,132,175000,100,890,888,5,0,0\r\n");
    // The service manager's notification socket.
    const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.file("notify");
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(notify, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ProcessOptions options = inDirectory(
        dir, {"LF_TRACE=" + dir.file("trace"), "LF_UNATTENDED=1", "NOTIFY_SOCKET=" + socketPath});
    options.signalAfterSeconds = 7.0;
    options.signal = SIGTERM;
    const ProcessResult result = runProcess(programPath("lfbeacon"), options);
    char message[256] = {};
    const ssize_t received = ::recv(notify, message, sizeof message - 1, MSG_DONTWAIT);
    ::close(notify);
    EXPECT_EQ(std::string(message, received > 0 ? std::size_t(received) : 0),
              "READY=1\nSTATUS=EEEEEEEEEEEEEEEEEEEE: 100 WPM, 175000.1 Hz, ratio 132, tone 1325 Hz; " + kSimulatedHardware);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 128 + SIGTERM) << result.output;
    const auto trace = parseTrace(dir.read("trace"));
    const auto marks = keyIntervals(trace, 0x37A, 5);
    ASSERT_FALSE(marks.empty());
    EXPECT_GT(marks.back().second, 5.0) << "still keying long after the end of its input";
    EXPECT_EQ(lastValue(trace, 0x37A), 0);
    EXPECT_EQ(lastValue(trace, 0x61) & 0x03, 0);
    // The echo reaches the log one finished screen row at a time.
    EXPECT_NE(result.output.find("ends the beacon; SIGHUP reads LFKY.CFG again\n"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Q = Quit"), std::string::npos) << "no command offered that is not read";
    // What keys and sounds, on a line of its own before the beacon screen.
    const auto hardware = result.output.find("\n" + kSimulatedHardware + "\n");
    ASSERT_NE(hardware, std::string::npos) << result.output;
    EXPECT_LT(hardware, result.output.find("BEACON IDENTIFIER")) << result.output;
    EXPECT_NE(result.output.find("\n" + std::string(80, 'E') + "\n"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Hit any key"), std::string::npos);
}

TEST(BeaconProgram, AFullDiskUnderTheTraceLeavesTheBeaconKeying) {
    // The trace file may grow to 600 bytes only (a file-size limit stands
    // for the full disk): the trace stops with a warning, the beacon keys on.
    TempDir dir;
    dir.write("LFKY.CFG", "\"TTTTTTTTTTTTTTTTTTTTTTTTTTTTTT\",1325,132,175000,25,890,888,5,0,0\r\n");
    ProcessOptions options = signalledAfter(dir, 6.0, SIGTERM);
    options.beforeExec = [] {
        const rlimit limit{600, 600};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    };
    const ProcessResult result = runProcess(programPath("lfbeacon"), options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 128 + SIGTERM) << result.output;
    const std::string warning = "Port trace stopped (Disk full); keying goes on";
    const auto shown = result.output.find(warning + "\n");
    ASSERT_NE(shown, std::string::npos) << result.output;
    // Sending went on after the warning: the echo of the characters keyed.
    const std::string after = result.output.substr(shown + warning.size());
    EXPECT_GE(std::count(after.begin(), after.end(), 'T'), 5) << result.output;
    // And the end names the failure again, with its detail.
    EXPECT_NE(after.find(warning + "\r\nCannot write the port trace " + dir.file("trace")), std::string::npos)
        << result.output;
    EXPECT_LE(dir.read("trace").size(), 600u);
}

TEST(BeaconProgram, TerminationSignalEndsAMinuteLongDotAtOnce) {
    TempDir dir;
    // 0.02 WPM: a dot of 60 s, which is under way when the signal comes.
    dir.write("LFKY.CFG", "\"E\",1325,132,175000,0.02,890,888,5,0,0\r\n");
    const ProcessOptions options = signalledAfter(dir, 3.0, SIGTERM);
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
    EXPECT_EQ(keys, (std::vector<std::uint8_t>{5, 0})) << "the dot, then the key-up of the end";
}

TEST(BeaconProgram, AConfigurationItMayNotReadIsReportedWithItsOwnerAndMode) {
    TempDir dir;
    dir.write("LFKY.CFG", kDefaultsRecord);
    ASSERT_EQ(::chmod(dir.file("LFKY.CFG").c_str(), 0), 0);
    ProcessOptions options = inDirectory(dir);
    if (::geteuid() == 0) {
        // Root reads any file: run as nobody, who may enter the folder.
        ::chmod(dir.path().c_str(), 0711);
        options.beforeExec = [] {
            (void)::setgroups(0, nullptr);
            (void)::setgid(65534);
            (void)::setuid(65534);
        };
    }
    const ProcessResult result = runProcess(programPath("lfbeacon"), options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 78);
    EXPECT_NE(result.output.find("\r\nPath/File access error in module LFBEACON at address "), std::string::npos)
        << result.output;
    const auto help = result.output.find("LFKY.CFG in " + dir.path() + " cannot be read: permission denied (owner ");
    ASSERT_NE(help, std::string::npos) << result.output;
    EXPECT_NE(result.output.find(", mode 0000) for user ", help), std::string::npos) << result.output;
}

}  // namespace
}  // namespace lf::test
