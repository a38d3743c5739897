/*
 * Follows a tone from port writes to the device that sounds it. Writes to the timer and speaker
 * ports are decoded into a gate and a count, the backend hands changed states to its output, and
 * the console output turns them into KIOCSOUND calls. Device files are faked and the backend's
 * output is a recorder, so the tests compare exact call arguments and states. A count of 0 means
 * that none is loaded or that none can be made.
 */
#include "services/device/backends/tone_backend.h"

#include <gtest/gtest.h>

#include <ostream>
#include <linux/kd.h>

#include <cerrno>

#include "tests/services/device/backends/fakes.h"
#include "tests/support/run_time_error.h"

namespace lf::backend {
namespace {

using test::FakeDeviceFiles;
using test::raisedBy;

struct Write {
    std::uint16_t address;
    std::uint8_t value;
};

// The writes go in order to a fresh decoder, and the state after the last one is compared.
struct DecoderCase {
    const char* name;
    std::vector<Write> writes;
    ToneState expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DecoderCase& c, std::ostream* os) { *os << c.name; }


class Timer2DecoderTest : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(Timer2DecoderTest, DecodesWhatChannel2AndTheSpeakerPortMake) {
    Timer2Decoder decoder;
    for (const auto& w : GetParam().writes) decoder.write(w.address, w.value);
    EXPECT_EQ(decoder.state(), GetParam().expected);
}

// The control word 0xB6 selects channel 2 with the low byte first, so 0x84 and then 0x03 make
// 0x0384, which is 900. Sound needs bits 0 and 1 of port 0x61 together and a loaded count; with
// one of these missing the gate is reported false, though a loaded count is kept. The word 0x96
// asks for the low byte alone, so a single write loads the count.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Timer2DecoderTest,
    ::testing::Values(
        // The tone driver's start sequence, then the first fast tick.
        DecoderCase{"StartThenCount", {{0x43, 0xB6}, {0x61, 0x03}, {0x42, 0x84}, {0x42, 0x03}}, {true, 900}},
        DecoderCase{"CountWithoutGate", {{0x43, 0xB6}, {0x42, 0x84}, {0x42, 0x03}}, {false, 900}},
        DecoderCase{"GateWithoutCount", {{0x43, 0xB6}, {0x61, 0x03}}, {false, 0}},
        DecoderCase{"LowByteAloneLoadsNothing", {{0x43, 0xB6}, {0x61, 0x03}, {0x42, 0x84}}, {false, 0}},
        DecoderCase{"GateOnlyIsNotSound", {{0x43, 0xB6}, {0x42, 0x84}, {0x42, 0x03}, {0x61, 0x01}}, {false, 900}},
        DecoderCase{"StopClearsBothBits", {{0x43, 0xB6}, {0x42, 0x84}, {0x42, 0x03}, {0x61, 0x03}, {0x61, 0x00}},
                    {false, 900}},
        DecoderCase{"CountZeroIs65536", {{0x43, 0xB6}, {0x42, 0x00}, {0x42, 0x00}, {0x61, 0x03}}, {true, 65536}},
        DecoderCase{"LowByteOnlyMode", {{0x43, 0x96}, {0x42, 0x12}, {0x61, 0x03}}, {true, 0x12}},
        DecoderCase{"ControlWordRestartsTheByteOrder",
                    {{0x43, 0xB6}, {0x42, 0x11}, {0x43, 0xB6}, {0x42, 0x84}, {0x42, 0x03}, {0x61, 0x03}}, {true, 900}},
        DecoderCase{"LatchAndOtherChannelsLeaveTheCount",
                    {{0x43, 0xB6}, {0x42, 0x84}, {0x43, 0x80}, {0x43, 0x36}, {0x42, 0x03}, {0x61, 0x03}}, {true, 900}}),
    [](const auto& info) { return std::string(info.param.name); });

// The kernel turns the count into whole hertz and back, truncating both times. Count 900 gives
// 1325 Hz and then 900 again, but 1902 gives 627 Hz and then 1903. The result is 0 where the
// speaker driver refuses the frequency.
TEST(ConsoleSoundCount, IsExactForTheBandButNotForEveryCount) {
    struct Case {
        std::uint32_t divisor, made;
    } cases[] = {
        {900, 900},    // 1325 Hz, the default reference
        {803, 803},    // 1485 Hz, top of the band's tones
        {1902, 1903},  // 627 Hz: the kernel's whole hertz give the next count
        {36, 0},       // 33144 Hz: beyond the speaker driver
        {65536, 0},    // 18 Hz
    };
    for (const auto& c : cases) EXPECT_EQ(consoleSoundCount(c.divisor), c.made) << c.divisor;
}

class ConsoleSoundTest : public ::testing::Test {
protected:
    std::unique_ptr<ToneOutput> open() {
        std::string whyNot;
        // The names are tried in this order, and whyNot collects the reasons of those that fail.
        auto output = openConsoleSound(files, {"/dev/tty3", "/dev/tty0", "/dev/console"}, whyNot);
        EXPECT_TRUE(output) << whyNot;
        return output;
    }
    FakeDeviceFiles files;
};

TEST_F(ConsoleSoundTest, SoundsTheDivisorItselfAndSilencesWithZero) {
    files.openErrors["/dev/tty3"] = ENOENT;
    auto output = open();
    ASSERT_TRUE(output);
    // The first name was refused, so the second must be the one in use.
    EXPECT_EQ(files.paths[10], "/dev/tty0");

    output->apply(0, {true, 900}, Site::current());
    output->apply(0, {true, 803}, Site::current());
    output->apply(0, {false, 803}, Site::current());
    output->finish(0);
    // The probe at open, the tone, the new count, the stop, the end.
    EXPECT_EQ(files.argumentsOf(KIOCSOUND), (std::vector<long>{0, 900, 803, 0, 0}));
    // The output object still exists here, so finish() itself must have closed the descriptor.
    EXPECT_TRUE(files.openFds.empty());
}

TEST_F(ConsoleSoundTest, ACountTheKernelWouldChangeStopsTheProgram) {
    auto output = open();
    ASSERT_TRUE(output);
    // The comparison of wanted and made count must come before the ioctl: afterwards the 0 of the
    // probe is still the sole argument recorded.
    const auto error = raisedBy([&] { output->apply(0, {true, 1902}, Site::current()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error(), RunTimeError::DeviceUnavailable);
    EXPECT_EQ(error->detail(), "KIOCSOUND cannot make count 1902 (gives 1903); use LF_TONE=audio or port access");
    EXPECT_EQ(files.argumentsOf(KIOCSOUND), std::vector<long>{0}) << "the wrong tone is never sounded";
}

TEST_F(ConsoleSoundTest, SaysWhatEveryConsoleAnswered) {
    files.openErrors["/dev/tty3"] = ENOENT;
    files.openErrors["/dev/console"] = EACCES;
    // This console opens but refuses the probe, while the other two already fail to open. Both
    // kinds of failure must appear in the message.
    files.ioctlErrors[{"/dev/tty0", KIOCSOUND}] = EPERM;
    std::string whyNot;
    EXPECT_FALSE(openConsoleSound(files, {"/dev/tty3", "/dev/tty0", "/dev/console"}, whyNot));
    EXPECT_EQ(whyNot,
              "/dev/tty3: No such file or directory, /dev/tty0: Operation not permitted, "
              "/dev/console: Permission denied");
    // /dev/tty0 had been opened before its probe failed, so it must have been closed again.
    EXPECT_TRUE(files.openFds.empty());
}

// Keeps the states in a vector owned by the test, which must outlive this object.
class RecordingOutput : public ToneOutput {
public:
    explicit RecordingOutput(std::vector<ToneState>& log) : log_(log) {}
    void apply(double, const ToneState& state, const Site&) override { log_.push_back(state); }
    void finish(double) noexcept override { ++finishes; }
    int finishes = 0;

private:
    std::vector<ToneState>& log_;
};

TEST(ToneBackend, PassesOnChangesOnlyAndAnswersReadsOf61h) {
    std::vector<ToneState> log;
    auto output = std::make_unique<RecordingOutput>(log);
    // Taken before the move; it stays good as long as the backend holds the output.
    auto* recorder = output.get();
    ToneBackend backend(std::move(output));
    for (std::uint16_t address : {0x42, 0x43, 0x61}) EXPECT_TRUE(backend.handles(address));
    for (std::uint16_t address : {0x40, 0x20, 0x21, 0x378}) EXPECT_FALSE(backend.handles(address));

    backend.write(0x43, 0xB6, Site::current());
    // Bits 0 and 1 open the gate, but no count is loaded yet, so nothing is passed on. The read
    // must return the whole byte, including the bits that have no part in the tone.
    backend.write(0x61, 0x4B, Site::current());
    EXPECT_EQ(backend.read(0x61), 0x4B);
    backend.write(0x42, 0x84, Site::current());
    // The high byte completes the count 900 while the gate is open, which makes the first logged
    // state.
    backend.write(0x42, 0x03, Site::current());
    backend.write(0x42, 0x84, Site::current());
    backend.write(0x42, 0x03, Site::current());  // the same count again: no change
    // 0x48 keeps the other bits of 0x4B and clears the lower two, so the tone stops while its
    // count stays 900.
    backend.write(0x61, 0x48, Site::current());
    EXPECT_EQ(log, (std::vector<ToneState>{{true, 900}, {false, 900}}));
    backend.shutdown();
    // A second shutdown must not finish the output again.
    backend.shutdown();
    EXPECT_EQ(recorder->finishes, 1);
}

}  // namespace
}  // namespace lf::backend
