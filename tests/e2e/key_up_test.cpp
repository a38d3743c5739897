// lfbeacon --key-up on the simulated PC, as a service's last step runs it:
// the key-up byte on the station's control port and the speaker off are
// appended to the trace, nothing else is written or created, and it ends
// with 0 whatever it met.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/trace.h"

namespace lf::test {
namespace {

const std::string kBefore = "12.000000 037A 05\n12.000001 0061 33\n";  // a run killed during a mark

TEST(KeyUpCommand, WritesTheKeyUpByteAndTurnsTheSpeakerOffAndNothingElse) {
    struct Case {
        const char* what;
        const char* configuration;  // nullptr: no LFKY.CFG
        std::vector<std::string> environment;
        std::vector<std::pair<std::uint16_t, std::uint8_t>> written;
        const char* said;
    };
    const Case cases[] = {
        {"the station's port and key-up byte", "\"E\",1325,132,175000,25,890,888,5,0,0\r\n", {},
         {{0x37A, 0x00}, {0x61, 0x30}}, "Key up: 00h written to 37Ah (simulated PC)\nSpeaker off: 30h written to 61h (simulated PC)\n"},
        {"LPT2 and key-up 8", "\"E\",1325,132,175000,25,634,632,9,8,0\r\n", {},
         {{0x27A, 0x08}, {0x61, 0x30}}, "Key up: 08h written to 27Ah (simulated PC)\n"},
        // A speed a start-up refuses: the file still names the port and bytes.
        {"a file a start-up refuses", "\"E\",1325,132,175000,0,634,632,9,8,0\r\n", {},
         {{0x27A, 0x08}, {0x61, 0x30}}, "Key up: 08h written to 27Ah"},
        {"no LFKY.CFG", nullptr, {}, {{0x37A, 0x00}, {0x61, 0x30}},
         "LFKY.CFG cannot be read: the default port 37Ah and key-up byte 00h\nKey up: 00h written to 37Ah"},
        {"a short record", "\"E\",1325\r\n", {}, {{0x37A, 0x00}, {0x61, 0x30}}, "LFKY.CFG cannot be read"},
        // A tone that ends with its program: nothing to silence, no file made.
        {"a WAV tone", "\"E\",1325,132,175000,25,890,888,5,0,0\r\n", {"LF_TONE=wav:tone.wav"}, {{0x37A, 0x00}},
         "Key up: 00h written to 37Ah (simulated PC)\n"},
        {"an unknown LF_IO", "\"E\",1325,132,175000,25,890,888,5,0,0\r\n", {"LF_IO=parallel"}, {{0x61, 0x30}},
         "LF_IO=parallel is not known; use one of: sim, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.configuration) dir.write("LFKY.CFG", c.configuration);
        dir.write("trace", kBefore);
        std::vector<std::string> environment = c.environment;
        environment.push_back("LF_TRACE=" + dir.file("trace"));
        ProcessOptions options = inDirectory(dir, environment);
        options.arguments = {"--key-up"};
        options.timeoutSeconds = 10;
        const ProcessResult result = runProcess(programPath("lfbeacon"), options);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 0);
        EXPECT_NE(result.output.find(c.said), std::string::npos) << result.output;
        const std::string trace = dir.read("trace");
        ASSERT_EQ(trace.substr(0, kBefore.size()), kBefore) << "the trace is appended to";
        std::vector<std::pair<std::uint16_t, std::uint8_t>> written;
        for (const TraceLine& line : parseTrace(trace.substr(kBefore.size()))) written.emplace_back(line.port, line.value);
        EXPECT_EQ(written, c.written);
        EXPECT_NE(::access(dir.file("tone.wav").c_str(), F_OK), 0) << "the tone's file was created";
        EXPECT_NE(::access(dir.file("LFKY.CFG").c_str(), F_OK) == 0, c.configuration == nullptr) << "LFKY.CFG made";
    }
}

}  // namespace
}  // namespace lf::test
