// The reference tone at start-up and in its WAV file: the key goes down only
// once the tone sounds; the file of a run that ends out of order is readable,
// its header saying how much it holds.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/services/device/tone_outputs/wav_reader.h"
#include "tests/support/process.h"
#include "tests/support/trace.h"

namespace lf::test {
namespace {

constexpr double kRate = 48000;
constexpr double kTone = 1193180.0 / 900;  // the example configuration's 1325 Hz

TEST(ToneFile, AKilledRunLeavesAReadableFileWithItsDataSize) {
    TempDir dir;
    dir.write("LFKY.CFG", "\"TEST\",1325,132,175000,13,890,888,5,0,0\r\n");
    ProcessOptions options = inDirectory(dir, {"LF_UNATTENDED=1", "LF_TONE=wav:" + dir.file("tone.wav")});
    options.input = {};
    bool killed = false;
    options.watch = [&](pid_t pid, double seconds) {
        // A few seconds into the keying: the tone sounds, the header has
        // been brought up to date more than once.
        if (killed || seconds < 4.0) return;
        ::kill(pid, SIGKILL);
        killed = true;
    };
    const ProcessResult result = runProcess(programPath("lfbeacon"), options);
    ASSERT_TRUE(killed);
    EXPECT_EQ(result.status, 128 + SIGKILL);

    const Wav wav = readWav(dir.file("tone.wav"));
    ASSERT_TRUE(wav.valid);
    const double said = double(wav.dataBytes) / 2 / kRate;
    const double held = double(wav.samples.size()) / kRate;
    EXPECT_GT(said, 1.0) << "the header was never brought up to date";
    EXPECT_LE(wav.dataBytes, wav.samples.size() * 2) << "the header promises samples the file has not";
    EXPECT_LT(held - said, 1.5) << "the header fell more than a second behind";
    EXPECT_EQ(wav.riffSize, wav.dataBytes + wav.dataAt - 8);
    const std::vector<std::int16_t> announced(wav.samples.begin(), wav.samples.begin() + long(wav.dataBytes / 2));
    EXPECT_NEAR(measureTone(announced, kRate).hertz, kTone, kTone * 1e-4);

    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    const std::string command = "sox --i -s '" + dir.file("tone.wav") + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = "";
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::strtoull(line, nullptr, 10), wav.dataBytes / 2) << "sox: " << line;
}

// Channel 2 takes the count at the first fast tick after the tone starts;
// the first key-down comes after it, in every mode (FSK keys at once).
TEST(ToneStart, TheFirstKeyDownComesOnceTheReferenceSounds) {
    for (const char* keying : {"onoff", "fsk:4", "dfcw:4"}) {
        SCOPED_TRACE(keying);
        TempDir dir;
        dir.write("LFKY.CFG", "\"EEEE\",1325,132,175000,25,890,888,5,0,0\r\n");
        ProcessOptions options = inDirectory(dir, {"LF_UNATTENDED=1", "LF_KEYING=" + std::string(keying),
                                                   "LF_TONE=wav:" + dir.file("tone.wav"), "LF_TRACE=" + dir.file("trace")});
        options.input = {};
        options.signalAfterSeconds = 3;
        options.signal = SIGTERM;
        const ProcessResult result = runProcess(programPath("lfbeacon"), options);
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.status, 128 + SIGTERM);
        double count = -1, keyDown = -1;
        for (const TraceLine& line : parseTrace(dir.read("trace"))) {
            if (line.port == 0x42 && count < 0) count = line.seconds;
            if (line.port == 0x37A && line.value == 5 && keyDown < 0) keyDown = line.seconds;
        }
        ASSERT_GE(count, 0) << "channel 2 never got its count";
        ASSERT_GE(keyDown, 0) << "never keyed";
        EXPECT_GE(keyDown, count) << "the key went down " << (count - keyDown) * 1000 << " ms before the reference";
    }
}

}  // namespace
}  // namespace lf::test
