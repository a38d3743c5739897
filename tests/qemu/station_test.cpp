// The beacon on emulated PC hardware: a Debian kernel under QEMU with its
// parallel port, a second serial port and the PC speaker, lfbeacon inside on
// ppdev, direct port output or the serial port's modem lines, and the
// speaker's own ports. What the emulated hardware received is checked: the
// parallel port emits the data byte at every strobe, so each mark of the
// keying (key-down 0Dh raises STROBE with SELECT set) puts out the ratio
// once; the serial port's modem control register is read back inside the
// guest; the speaker is recorded to a WAV file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/trace.h"

namespace lf::test {
namespace {

bool available(const char* command) {
    return std::system((std::string("command -v ") + command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string between(const std::string& text, const std::string& from, const std::string& to) {
    const auto a = text.find(from);
    const auto b = text.find(to, a == std::string::npos ? 0 : a);
    if (a == std::string::npos || b == std::string::npos) return {};
    return text.substr(a + from.size(), b - a - from.size());
}

// Rising crossings of the mid level over the middle of the recording, where
// the tone sounds without a break.
double toneHertz(const std::string& wavPath) {
    std::ifstream in(wavPath, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::memcpy(&channels, &bytes[22], 2);
    std::memcpy(&rate, &bytes[24], 4);
    std::vector<std::int16_t> left;
    for (std::size_t at = 44; at + 2 * channels <= bytes.size(); at += 2 * channels) {
        std::int16_t v;
        std::memcpy(&v, &bytes[at], 2);
        left.push_back(v);
    }
    const std::size_t from = left.size() * 4 / 10, to = left.size() * 6 / 10;
    if (to <= from + 2) return 0;
    std::int16_t low = left[from], high = left[from];
    for (std::size_t i = from; i < to; ++i) low = std::min(low, left[i]), high = std::max(high, left[i]);
    const double mid = (double(low) + high) / 2;
    std::size_t first = 0, last = 0, edges = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (left[i - 1] < mid && left[i] >= mid) {
            if (edges == 0) first = i;
            last = i;
            ++edges;
        }
    }
    return edges > 1 ? double(edges - 1) * rate / double(last - first) : 0;
}

std::string intervalsText(const std::vector<std::pair<double, double>>& marks) {
    std::string text;
    for (const auto& [from, to] : marks) text += std::to_string(from) + " " + std::to_string(to - from) + "\n";
    return text;
}

class EmulatedStation : public ::testing::TestWithParam<const char*> {};

TEST_P(EmulatedStation, BeaconKeysThePortAndSoundsTheSpeaker) {
    if (!available("qemu-system-x86_64") || !available("cpio") || std::system("ls /boot/vmlinuz-* >/dev/null 2>&1") != 0 ||
        std::system("test -x /bin/busybox") != 0) {
        GTEST_SKIP() << "needs qemu-system-x86, linux-image-amd64 and busybox-static";
    }
    TempDir work;
    const std::string script = std::string(LF_SOURCE_DIR) + "/tests/qemu/run-station.sh";
    const std::string command = script + " " + std::getenv("LF_TEST_BIN") + " " + work.path() + " 10 " + GetParam();
    ASSERT_EQ(std::system(command.c_str()), 0);

    const std::string console = work.read("serial.txt");
    EXPECT_NE(console.find("STATUS=0"), std::string::npos) << console;
    const std::string output = between(console, "OUTPUT-BEGIN", "OUTPUT-END");
    EXPECT_NE(output.find("BEACON IDENTIFIER"), std::string::npos) << output;

    const auto trace = parseTrace(between(console, "TRACE-BEGIN", "TRACE-END"));
    const auto marks = keyIntervals(trace, 0x37A, 0x0D);
    ASSERT_FALSE(marks.empty()) << console;
    EXPECT_NE(decodeMorse(marks).find("TEST"), std::string::npos) << decodeMorse(marks);

    if (std::string(GetParam()) == "serial") {
        // The UART's own modem control register: DTR and RTS (bits 0, 1)
        // both up for every mark of the trace, and down at the end.
        const auto lines = parseTrace(between(console, "MCR-BEGIN", "MCR-END"));
        ASSERT_FALSE(lines.empty()) << console;
        auto keyed = keyIntervals(lines, 0x2FC, 0x03);
        ASSERT_FALSE(keyed.empty()) << console;
        // The read-back and the trace have clocks of their own: aligned at
        // the last key-up, a raise that ends well before the first traced
        // key-down is the kernel's at the open, before the beacon's first
        // call dropped the lines; on a busy host the emulation can stretch it.
        const double offset = keyed.back().second - marks.back().second;
        std::size_t atOpen = 0;
        while (atOpen < keyed.size() && keyed[atOpen].second < marks.front().first + offset - 0.1) ++atOpen;
        EXPECT_LE(atOpen, 1u) << "read back:\n" << intervalsText(keyed) << "traced:\n" << intervalsText(marks);
        keyed.erase(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(atOpen));
        EXPECT_EQ(keyed.size(), marks.size()) << "read back:\n" << intervalsText(keyed) << "traced:\n" << intervalsText(marks);
        EXPECT_NE(decodeMorse(keyed).find("TEST"), std::string::npos) << decodeMorse(keyed);
        EXPECT_EQ(lines.back().value, 0) << "the lines are down at the end";
        for (const auto& line : lines) EXPECT_TRUE(line.value == 0 || line.value == 3) << "one line without the other";
        EXPECT_NE(output.find("Serial keying: the ratio is not output"), std::string::npos) << output;
        EXPECT_EQ(work.read("parallel.bin"), "") << "nothing reaches the parallel port";
    } else {
        // One data byte per strobe: every mark reached the emulated port,
        // with the ratio on the data lines.
        const std::string emitted = work.read("parallel.bin");
        EXPECT_EQ(emitted.size(), marks.size());
        for (unsigned char byte : emitted) EXPECT_EQ(byte, 132);
    }

    // The speaker sounded the reference: 1193182 / 900 Hz in QEMU's timer.
    EXPECT_NEAR(toneHertz(work.file("speaker.wav")), 1193182.0 / 900, 1193182.0 / 900 * 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Backends, EmulatedStation, ::testing::Values("ppdev", "ioport", "serial"));

// kill -9 inside the guest during a mark: the guardian lifts the key on the
// emulated parallel port and silences the speaker, as read back from the
// hardware a second later.
class KilledStation : public ::testing::TestWithParam<const char*> {};

TEST_P(KilledStation, GuardianLeavesTheKeyUpAndTheSpeakerSilent) {
    if (!available("qemu-system-x86_64") || !available("cpio") || std::system("ls /boot/vmlinuz-* >/dev/null 2>&1") != 0 ||
        std::system("test -x /bin/busybox") != 0) {
        GTEST_SKIP() << "needs qemu-system-x86, linux-image-amd64 and busybox-static";
    }
    TempDir work;
    const std::string script = std::string(LF_SOURCE_DIR) + "/tests/qemu/run-station.sh";
    const std::string command =
        script + " " + std::getenv("LF_TEST_BIN") + " " + work.path() + " 10 " + GetParam() + " kill";
    ASSERT_EQ(std::system(command.c_str()), 0);

    const std::string console = work.read("serial.txt");
    EXPECT_NE(console.find("STATUS=137"), std::string::npos) << console;
    const auto trace = parseTrace(between(console, "TRACE-BEGIN", "TRACE-END"));
    ASSERT_FALSE(keyIntervals(trace, 0x37A, 0x0D).empty()) << "killed during a mark: " << console;
    EXPECT_EQ(lastValue(trace, 0x37A), 0x08) << "the guardian's key-up in the trace";
    // The register as the emulated port holds it: key-up 08h in the pins' bits.
    const std::string control = between(console, "CONTROL=", "\n");
    ASSERT_GE(control.size(), 2u) << console;
    EXPECT_EQ(std::stoi(control.substr(0, 2), nullptr, 16) & 0x0F, 0x08) << console;
    const std::string speaker = between(console, "SPEAKER=", "\n");
    ASSERT_GE(speaker.size(), 2u) << console;
    EXPECT_EQ(std::stoi(speaker.substr(0, 2), nullptr, 16) & 0x03, 0) << "gate and speaker off";
    EXPECT_NE(between(console, "ERR-BEGIN", "ERR-END").find("its guardian lifted the key and turned the speaker off"),
              std::string::npos)
        << console;
}

INSTANTIATE_TEST_SUITE_P(Backends, KilledStation, ::testing::Values("ppdev", "ioport"));

// ------------------------------------------------ a simulated GPIO chip

// What follows `name` on its console line, without the console's CR.
std::string lineValue(const std::string& console, const std::string& name) {
    std::string value = between(console, name, "\n");
    if (!value.empty() && value.back() == '\r') value.pop_back();
    return value;
}

// LF_IO=gpio on the kernel's GPIO simulator (gpio-sim, built for the guest's
// kernel by build-gpio-sim.sh): line 3 of a chip labelled lf-station, read
// back from the simulator's sysfs inside the guest.
class GpioStation : public ::testing::Test {
protected:
    void SetUp() override {
        if (!available("qemu-system-x86_64") || !available("cpio") ||
            std::system("ls /boot/vmlinuz-* >/dev/null 2>&1") != 0 || std::system("test -x /bin/busybox") != 0 ||
            std::system("ls /usr/src/linux-source-*.tar.xz /lib/modules/*/build/Makefile >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "needs qemu-system-x86, linux-image-amd64, busybox-static, linux-source and "
                            "linux-headers-amd64";
        }
    }
    std::string run(const char* end) {
        const std::string script = std::string(LF_SOURCE_DIR) + "/tests/qemu/run-station.sh";
        const std::string command =
            script + " " + std::getenv("LF_TEST_BIN") + " " + work.path() + " 10 gpio " + end;
        EXPECT_EQ(std::system(command.c_str()), 0);
        return work.read("serial.txt");
    }
    TempDir work;
};

TEST_F(GpioStation, TheLineFollowsTheKeyAndIsLeftToItsPull) {
    const std::string console = run("quit");
    EXPECT_NE(console.find("STATUS=0"), std::string::npos) << console;
    const std::string output = between(console, "OUTPUT-BEGIN", "OUTPUT-END");
    EXPECT_NE(output.find("GPIO keying: the ratio is not output"), std::string::npos) << output;
    const auto marks = keyIntervals(parseTrace(between(console, "TRACE-BEGIN", "TRACE-END")), 0x37A, 0x0D);
    ASSERT_FALSE(marks.empty()) << console;

    // The level the chip itself saw: high for every traced key-down, low
    // for every key-up, from the request (at the key-up level) on.
    const auto levels = parseTrace(between(console, "GPIO-BEGIN", "GPIO-END"));
    ASSERT_FALSE(levels.empty()) << console;
    EXPECT_EQ(levels.front().value, 0) << "the pull, then the request, both key-up";
    const auto keyed = keyIntervals(levels, 0, 1);
    EXPECT_EQ(keyed.size(), marks.size()) << "read back:\n" << intervalsText(keyed) << "traced:\n" << intervalsText(marks);
    EXPECT_NE(decodeMorse(keyed).find("TEST"), std::string::npos) << decodeMorse(keyed);
    EXPECT_EQ(levels.back().value, 0) << "key-up at the end";
    // Released at the end: the line reads its pull, here the key-up level.
    EXPECT_EQ(lineValue(console, "GPIO-AFTER="), "0") << console;
    EXPECT_EQ(work.read("parallel.bin"), "") << "nothing reaches the parallel port";
}

// kill -9 during a mark, the line's pull at the key-down level (so the
// release alone would key): the guardian sets the line key-up on its copy
// of the request, as read while a holder keeps the line requested; the
// release after it gives the pull.
TEST_F(GpioStation, TheGuardianSetsTheLineKeyUpBeforeItIsReleased) {
    const std::string console = run("kill");
    EXPECT_NE(console.find("STATUS=137"), std::string::npos) << console;
    const auto trace = parseTrace(between(console, "TRACE-BEGIN", "TRACE-END"));
    ASSERT_FALSE(keyIntervals(trace, 0x37A, 0x0D).empty()) << "killed during a mark: " << console;
    EXPECT_EQ(lastValue(trace, 0x37A), 0x08) << "the guardian's key-up in the trace";
    const auto levels = parseTrace(between(console, "GPIO-BEGIN", "GPIO-END"));
    ASSERT_GE(levels.size(), 2u) << console;
    EXPECT_EQ(levels[levels.size() - 2].value, 1) << "keyed when killed";
    EXPECT_EQ(levels.back().value, 0) << "then the guardian's key-up";
    EXPECT_EQ(lineValue(console, "GPIO-HELD="), "0") << console;
    EXPECT_EQ(lineValue(console, "GPIO-AFTER="), "1") << "released: the pull" << console;
    EXPECT_NE(between(console, "ERR-BEGIN", "ERR-END").find("its guardian lifted the key"), std::string::npos)
        << console;
}

// The sound card path on a real ALSA driver: in the guest, snd-aloop is the
// card, lfbeacon plays its FSK-keyed reference into one side (LF_TONE=audio)
// and arecord records the other. From the recording alone: the tone's
// frequency, the shift of the marks and the keying, decoded as Morse.
struct Recording {
    double baseHz = 0;   // the spaces' frequency
    double shiftHz = 0;  // the marks' above it
    std::vector<std::pair<double, double>> marks;  // seconds into the recording
};

std::vector<std::int16_t> monoSamples(const std::string& wavPath, std::uint32_t& rate) {
    std::ifstream in(wavPath, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples;
    rate = 0;
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return samples;
    std::memcpy(&rate, &bytes[24], 4);
    // The data chunk, wherever the header puts it.
    std::size_t at = 12;
    while (at + 8 <= bytes.size() && std::memcmp(&bytes[at], "data", 4) != 0) {
        std::uint32_t size = 0;
        std::memcpy(&size, &bytes[at + 4], 4);
        at += 8 + size;
    }
    for (at += 8; at + 2 <= bytes.size(); at += 2) {
        std::int16_t v;
        std::memcpy(&v, &bytes[at], 2);
        samples.push_back(v);
    }
    return samples;
}

// The cycles from the rising mid-level crossings (placed between samples by
// interpolation), split into the two frequencies of FSK; each frequency is
// the average over its runs of cycles, their edge cycles left out.
Recording readFsk(const std::string& wavPath) {
    Recording out;
    std::uint32_t rate = 0;
    const auto s = monoSamples(wavPath, rate);
    if (s.size() < 2 || rate == 0) return out;
    const auto [low, high] = std::minmax_element(s.begin(), s.end());
    const double mid = (double(*low) + *high) / 2;
    std::vector<double> crossings;  // in samples
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i - 1] < mid && s[i] >= mid) crossings.push_back(double(i - 1) + (mid - s[i - 1]) / double(s[i] - s[i - 1]));
    }
    if (crossings.size() < 12) return out;
    std::vector<double> hertz;
    for (std::size_t k = 1; k < crossings.size(); ++k) hertz.push_back(rate / (crossings[k] - crossings[k - 1]));
    std::vector<double> sorted = hertz;
    std::sort(sorted.begin(), sorted.end());
    const double threshold = (sorted[sorted.size() / 10] + sorted[sorted.size() * 9 / 10]) / 2;
    // Cycle k runs from crossing k to crossing k + 1.
    double cycles[2] = {0, 0};
    double samples[2] = {0, 0};
    for (std::size_t k = 0; k < hertz.size();) {
        const bool mark = hertz[k] >= threshold;
        std::size_t end = k;
        while (end < hertz.size() && (hertz[end] >= threshold) == mark) ++end;
        if (end - k >= 10) {
            cycles[mark] += double(end - k - 2);
            samples[mark] += crossings[end - 1] - crossings[k + 1];
        }
        // A run of one or two is an edge's cycle, no mark.
        if (mark && end - k >= 3) out.marks.emplace_back(crossings[k] / rate, crossings[end] / rate);
        k = end;
    }
    if (samples[0] <= 0 || samples[1] <= 0) return out;
    out.baseHz = cycles[0] * rate / samples[0];
    out.shiftHz = cycles[1] * rate / samples[1] - out.baseHz;
    return out;
}

TEST(AudioStation, TheRecordingOfTheCardCarriesTheToneTheShiftAndTheKeying) {
    if (!available("qemu-system-x86_64") || !available("cpio") || !available("arecord") ||
        std::system("ls /boot/vmlinuz-* >/dev/null 2>&1") != 0 || std::system("test -x /bin/busybox") != 0) {
        GTEST_SKIP() << "needs qemu-system-x86, linux-image-amd64, busybox-static and alsa-utils";
    }
    TempDir work;
    const std::string script = std::string(LF_SOURCE_DIR) + "/tests/qemu/run-station.sh";
    const std::string command = "LF_QEMU_TONE=audio " + script + " " + std::getenv("LF_TEST_BIN") + " " + work.path() + " 12";
    ASSERT_EQ(std::system(command.c_str()), 0);

    const std::string console = work.read("serial.txt");
    EXPECT_NE(console.find("STATUS=0"), std::string::npos) << console;
    EXPECT_NE(console.find("RECORDED=0"), std::string::npos) << console;
    const auto trace = parseTrace(between(console, "TRACE-BEGIN", "TRACE-END"));
    ASSERT_FALSE(trace.empty()) << console;

    const Recording recording = readFsk(work.file("recording.wav"));
    // Tone 1324 Hz from the search (count 901), marks the whole 50 Hz above
    // it with the fixed ratio of 1.
    EXPECT_NEAR(recording.baseHz, 1193180.0 / 901, 0.01);
    EXPECT_NEAR(recording.shiftHz, 50, 0.01);
    ASSERT_FALSE(recording.marks.empty());
    EXPECT_NE(decodeMorse(recording.marks).find("TEST"), std::string::npos)
        << decodeMorse(recording.marks) << "\n" << intervalsText(recording.marks);
    // Every whole mark a dot (60 ms at 20 WPM) or a dash, never smeared into
    // the gaps. Under software emulation on a loaded host the guest's own
    // timing moves an edge by up to about 10 ms now and then; the keying's
    // accuracy is the benchmarks' to measure, not an emulated machine's.
    for (std::size_t i = 1; i + 1 < recording.marks.size(); ++i) {
        const double length = recording.marks[i].second - recording.marks[i].first;
        const double nominal = length < 0.12 ? 0.06 : 0.18;
        EXPECT_NEAR(length, nominal, nominal / 4) << intervalsText(recording.marks);
    }
}

}  // namespace
}  // namespace lf::test
