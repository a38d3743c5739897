// The beacon run as a user runs it, with the VCD trace and the WAV or raw
// tone: what the keying line and the reference output carried, decoded back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/services/device/traces/vcd_reader.h"
#include "tests/services/device/tone_outputs/wav_reader.h"
#include "tests/support/process.h"
#include "tests/support/trace.h"

namespace lf::test {
namespace {

TEST(BeaconOnBackends, VcdKeyingAndWavToneDecodeBack) {
    TempDir dir;
    // Two of these fields come back in the checks: 1325 as the tone, which the timer can only make
    // as 1193180 / 900 = 1325.76 Hz, and 132 as the byte left on the data lines.
    dir.write("LFKY.CFG", "\"TEST DE LF\",1325,132,175000,25,890,888,5,0,0\r\n");
    ProcessOptions options;
    options.directory = dir.path();
    options.environment = {"LF_TRACE=" + dir.file("trace.vcd"), "LF_TONE=wav:" + dir.file("tone.wav")};
    // The run must last for a whole copy of the text and more than four seconds of tone before
    // these keys end it, or the checks below have too little to decode.
    options.input = {{9.0, "QY\n"}};
    const ProcessResult result = runProcess(programPath("lfbeacon"), options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.output;

    const Vcd vcd = readVcd(dir.file("trace.vcd"));
    ASSERT_TRUE(vcd.valid) << vcd.error;
    // The wire is high while the key is down, so its high intervals are the dots and dashes and
    // the gaps between them are the spaces.
    const std::string decoded = decodeMorse(vcd.highIntervals("key_378", 1e-6));
    // The text goes out over and over; one whole copy is enough, as an
    // overloaded machine may stretch the first element.
    EXPECT_NE(decoded.find("TEST DE LF"), std::string::npos) << decoded;
    EXPECT_EQ(vcd.valueAtEnd("key_378"), 0) << "the key is up at the end";
    EXPECT_EQ(vcd.valueAtEnd("gate"), 0) << "the tone is off at the end";
    unsigned ratio = 0;
    // Puts the byte together from eight one-bit wires, d0_378 the lowest: 132 is 10000100 in
    // binary, so d7 and d2 must end high and the other six low.
    for (int bit = 0; bit < 8; ++bit) ratio |= unsigned(vcd.valueAtEnd("d" + std::to_string(bit) + "_378")) << bit;
    EXPECT_EQ(ratio, 132u);

    // A VCD reader a user would open it with (when installed) hears the same.
    if (std::system("command -v sigrok-cli >/dev/null 2>&1") == 0) {
        // timeunit is the length of a dot in seconds: 1.2 / 25 = 0.048 at 25 words a minute. It
        // has to follow the speed in the configuration, or the decoder takes dashes for dots.
        const std::string command = "sigrok-cli -i " + dir.file("trace.vcd") +
                                    " -P morse:data=key_378:timeunit=0.048 -A morse=letter > " +
                                    dir.file("sigrok.txt") + " 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << dir.read("sigrok.txt");
        std::string letters;
        std::istringstream in(dir.read("sigrok.txt"));
        for (std::string line; std::getline(in, line);) {
            // Keeps the lines that end in a colon, a space and exactly one character: in "morse-1:
            // T" the colon is at 7 and the size is 10, so the letter is at 9. Longer annotations
            // are passed over, and so are word gaps, which is why the text is looked for as
            // TESTDELF.
            const auto colon = line.rfind(": ");
            if (colon != std::string::npos && line.size() == colon + 3) letters += line[colon + 2];
        }
        // toupper is undefined for negative values, which a plain char may hold, hence the cast
        // through unsigned char.
        for (char& c : letters) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_NE(letters.find("TESTDELF"), std::string::npos) << dir.read("sigrok.txt");
    }

    const Wav wav = readWav(dir.file("tone.wav"));
    ASSERT_TRUE(wav.valid);
    // Two bytes a sample, 16 bits on one channel; a length field not brought up to date after the
    // last sample would differ here.
    EXPECT_EQ(wav.dataBytes, wav.samples.size() * 2) << "the header was completed at the end";
    const Measured tone = measureTone(wav.samples, wav.sampleRate);
    // One part in ten thousand is about 0.13 Hz here, close enough to tell divisor 900 from 899 or
    // 901, which lie some 1.5 Hz away.
    EXPECT_NEAR(tone.hertz, 1193180.0 / 900, 1193180.0 / 900 * 1e-4);
    EXPECT_GT(double(tone.lastSound - tone.firstSound) / wav.sampleRate, 4.0) << "the tone sounded until the quit";
}

// Another program's signal chain as the FIFO's reader: it is there first,
// takes the stream as it comes, and sees its end when the beacon quits.
TEST(BeaconOnBackends, RawToneStreamsIntoAFifoReader) {
    TempDir dir;
    dir.write("LFKY.CFG", "\"TEST DE LF\",1325,132,175000,25,890,888,5,0,0\r\n");
    const std::string fifo = dir.file("tone.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer, and the beacon, the only writer, is
    // started further down.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::vector<char> bytes;
    std::thread reading([&] {
        // The deadline ends the thread even if the beacon never opens the FIFO; otherwise the join
        // below would wait for good.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buffer[65536];
        while (std::chrono::steady_clock::now() < until) {
            pollfd ready{reader, POLLIN, 0};
            (void)::poll(&ready, 1, 100);
            // A negative result, as when nothing has arrived yet, is ignored and the loop polls
            // again.
            const ssize_t got = ::read(reader, buffer, sizeof buffer);
            if (got > 0) bytes.insert(bytes.end(), buffer, buffer + got);
            // A FIFO that no writer has opened yet also reads as 0, so 0 counts as the end only
            // after some bytes have come.
            if (got == 0 && !bytes.empty()) return;  // the writer has closed
        }
    });
    ProcessOptions options;
    options.directory = dir.path();
    options.environment = {"LF_TONE=raw:" + fifo};
    options.input = {{9.0, "QY\n"}};
    const ProcessResult result = runProcess(programPath("lfbeacon"), options);
    // The thread fills bytes without a lock, so nothing here may look at them, or close the
    // descriptor it reads from, before the join.
    reading.join();
    ::close(reader);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.output;

    std::vector<std::int16_t> samples;
    // Low byte first: 34h then 12h gives 1234h. The bound i + 1 leaves out a last odd byte instead
    // of reading past the end.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                    static_cast<std::uint8_t>(bytes[i + 1]) << 8));
    // A raw stream has no header to take the sample rate from, so it is given here.
    const Measured tone = measureTone(samples, 48000);
    EXPECT_NEAR(tone.hertz, 1193180.0 / 900, 1193180.0 / 900 * 1e-4);
    EXPECT_GT(double(tone.lastSound - tone.firstSound) / 48000, 4.0) << "the tone sounded until the quit";
}

// FSK on the WAV tone: the carrier stays keyed while the beacon sends, the
// tone moves by the shift, and the notice says by how much.
TEST(BeaconOnBackends, FskKeepsTheKeyDownAndShiftsTheWavTone) {
    TempDir dir;
    dir.write("LFKY.CFG", "\"TEST\",1325,132,175000,25,890,888,5,0,0\r\n");
    ProcessOptions options;
    options.directory = dir.path();
    options.environment = {"LF_TRACE=" + dir.file("trace.vcd"), "LF_TONE=wav:" + dir.file("tone.wav"),
                           "LF_KEYING=fsk:4"};
    options.input = {{4.0, "QY\n"}};
    const ProcessResult result = runProcess(programPath("lfbeacon"), options);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.output;
    // The shift is told as it is at the antenna, after the multiplication by 132, not as it is in
    // the tone.
    EXPECT_NE(result.output.find("FSK keying: marks 4.0 Hz above 175000.1 Hz"), std::string::npos) << result.output;

    const Vcd vcd = readVcd(dir.file("trace.vcd"));
    ASSERT_TRUE(vcd.valid) << vcd.error;
    const auto keyed = vcd.highIntervals("key_378", 1e-6);
    // On-off keying would give one interval for each dot and dash; a single one shows that the
    // elements are carried by the tone alone.
    ASSERT_EQ(keyed.size(), 1u) << "down from the first element until the quit dialog";
    EXPECT_GT(keyed[0].second - keyed[0].first, 2.0);
    EXPECT_EQ(vcd.valueAtEnd("key_378"), 0) << "the key is up at the end";

    const Wav wav = readWav(dir.file("tone.wav"));
    ASSERT_TRUE(wav.valid);
    const auto crossings = risingCrossings(wav.samples);
    // Over the whole run the tone lies between the two frequencies.
    const double base = 1193180.0 / 900;
    // The crossings are counted in samples, so the result is in cycles per sample until the rate
    // turns it into hertz.
    const double whole = frequencyBetween(crossings, 0, double(wav.samples.size())) * wav.sampleRate;
    EXPECT_GT(whole, base + 0.002) << "marks above the base";
    // 4 Hz at the antenna is 4 / 132 = 0.03 Hz in the tone. The average over marks and spaces must
    // lie strictly inside that span: at the lower end nothing was shifted, at the upper end the
    // spaces were shifted too.
    EXPECT_LT(whole, base + 4.0 / 132) << "spaces on the base";
}

// The refusals come before anything else, with what is accepted.
TEST(BeaconOnBackends, KeyingModesTheToneOutputCannotMakeAreRefused) {
    struct Case {
        const char* environment;
        const char* line;
    };
    // Two kinds of refusal: a mode that is well formed but needs a finer tone output, as no case
    // sets LF_TONE, and a value that is malformed. The two wspr cases differ only in the power, 37
    // being in the accepted list and 38 not, so the first gets as far as the tone output and the
    // second does not.
    for (const Case& c : {Case{"LF_KEYING=fsk:4",
                               "LF_KEYING=fsk:4: this tone output cannot shift the reference by a fraction of a "
                               "hertz; use LF_TONE=audio or LF_TONE=wav:PATH or LF_TONE=raw:PATH"},
                          Case{"LF_KEYING=fsk4", "LF_KEYING=fsk4 is not accepted; use onoff, fsk:S or dfcw:S, S the "
                                                 "shift at the antenna in Hz, above 0 and up to 50"},
                          Case{"LF_KEYING=wspr:K1ABC:FN42:37",
                               "LF_KEYING=wspr:K1ABC:FN42:37: this tone output cannot shift the reference by a "
                               "fraction of a hertz"},
                          Case{"LF_KEYING=wspr:K1ABC:FN42:38",
                               "LF_KEYING=wspr:K1ABC:FN42:38 is not accepted; the power is one of 0, 3, 7, 10, 13, "
                               "17 ... 60 dBm"}}) {
        TempDir dir;
        dir.write("LFKY.CFG", "\"TEST\",1325,132,175000,25,890,888,5,0,0\r\n");
        ProcessOptions options;
        options.directory = dir.path();
        options.environment = {c.environment, "LF_TRACE=" + dir.file("trace.txt")};
        const ProcessResult result = runProcess(programPath("lfbeacon"), options);
        ASSERT_FALSE(result.timedOut);
        // 78 is EX_CONFIG in sysexits.h, by which a service manager can tell that a restart will
        // not help.
        EXPECT_EQ(result.status, 78) << "a configuration that will fail again: " << result.output;
        EXPECT_NE(result.output.find(c.line), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("calibrating"), std::string::npos) << "refused before the calibration";
        // The trace name does not end in .vcd, so the trace is text, where a write to the control
        // port would show its address between spaces.
        EXPECT_EQ(dir.read("trace.txt").find(" 037A "), std::string::npos) << "nothing keyed";
    }
}

}  // namespace
}  // namespace lf::test
