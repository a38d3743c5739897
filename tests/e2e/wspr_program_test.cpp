// lfbeacon in WSPR mode as a service runs it: the start-up says when the
// next transmission starts, the status says it too, and the Morse keys on
// until then.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/trace.h"

namespace lf::test {
namespace {

// "HH:MM:SS UTC" of the first slot (1 s past an even minute) at least 2 s
// after `utc` (seconds since 1970).
std::string slotAfter(std::time_t utc) {
    const std::time_t slot = ((utc + 2 - 1 + 119) / 120) * 120 + 1;
    tm broken{};
    gmtime_r(&slot, &broken);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d UTC", broken.tm_hour, broken.tm_min, broken.tm_sec);
    return text;
}

TEST(WsprProgram, SaysWhenTheNextTransmissionStartsAndKeysTheMorseUntilThen) {
    TempDir dir;
    dir.write("LFKY.CFG", "\" TEST\",1325,132,175000,25,890,888,5,0,0\r\n");
    const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notify, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.file("notify");
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(notify, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ProcessOptions options =
        inDirectory(dir, {"LF_TRACE=" + dir.file("trace"), "LF_UNATTENDED=1", "NOTIFY_SOCKET=" + socketPath,
                          "LF_KEYING=wspr:k1abc:fn42:37:1", "LF_TONE=wav:" + dir.file("tone.wav")});
    options.signalAfterSeconds = 4.0;
    options.signal = SIGTERM;
    const std::time_t before = std::time(nullptr);
    const ProcessResult result = runProcess(programPath("lfbeacon"), options);
    const std::time_t after = std::time(nullptr);
    char message[512] = {};
    const ssize_t received = ::recv(notify, message, sizeof message - 1, MSG_DONTWAIT);
    ::close(notify);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 128 + SIGTERM) << result.output;

    // The start-up planned its slot somewhere between the two readings.
    std::vector<std::string> slots;
    for (std::time_t t = before; t <= after; ++t) slots.push_back(slotAfter(t));
    const std::string status(message, received > 0 ? std::size_t(received) : 0);
    bool said = false, reported = false;
    for (const std::string& slot : slots) {
        said = said || result.output.find("WSPR: K1ABC FN42 37 dBm on 175000.0 Hz, 1 slot in 1; next " + slot) !=
                           std::string::npos;
        reported = reported ||
                   status == "READY=1\nSTATUS=TEST: 25 WPM, 175000.1 Hz, ratio 132, tone 1325 Hz; WSPR next " + slot +
                                 "; Keying: sim (simulated: nothing is keyed); tone: wav:" + dir.file("tone.wav");
    }
    EXPECT_TRUE(said) << result.output;
    EXPECT_TRUE(reported) << status;

    const auto trace = parseTrace(dir.read("trace"));
    EXPECT_EQ(decodeMorse(keyIntervals(trace, 0x37A, 5)).find("TEST"), 0u) << "the Morse by on-off keying";
    EXPECT_EQ(lastValue(trace, 0x37A), 0);
}

}  // namespace
}  // namespace lf::test
