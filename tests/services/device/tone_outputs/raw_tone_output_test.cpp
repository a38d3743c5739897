#include "services/device/tone_outputs/raw_tone_output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "tests/services/device/tone_outputs/wav_reader.h"
#include "tests/support/process.h"
#include "tests/support/run_time_error.h"

namespace lf::backend {
namespace {

using test::measureTone;
using test::raisedBy;
using test::TempDir;
using Steady = std::chrono::steady_clock;

constexpr double kTolerance = 1e-4;  // 0.01 %

std::vector<std::int16_t> samplesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                    static_cast<std::uint8_t>(bytes[i + 1]) << 8));
    return samples;
}

class RawDivisor : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RawDivisor, BareSamplesWithTheTimerFrequencyAndTheGatedLength) {
    TempDir dir;
    const std::string path = dir.file("tone.raw");
    const std::uint32_t divisor = GetParam();
    {
        RawToneOutput output(path, 100.0, [] { return 100.0; });  // the clock stands: only the changes count
        output.apply(100.5, {true, divisor}, Site::current());
        output.apply(103.5, {false, divisor}, Site::current());
        output.finish(104.0);
    }
    const auto samples = samplesOf(path);
    ASSERT_EQ(samples.size(), 4u * 48000) << "no header, samples for the elapsed time, silence included";
    const auto m = measureTone(samples, 48000);
    const double expected = 1193180.0 / divisor;
    EXPECT_NEAR(m.hertz, expected, expected * kTolerance);
    EXPECT_NEAR(double(m.firstSound), 0.5 * 48000, 1);
    EXPECT_NEAR(double(m.lastSound), 3.5 * 48000, 1) << "silent from the stop on";
}

// 1325 Hz (the default), the band's lowest tone, 60 Hz.
INSTANTIATE_TEST_SUITE_P(Divisors, RawDivisor, ::testing::Values(900u, 1902u, 20000u));

TEST(RawTone, TheWriterKeepsUpWithTheClockBetweenChanges) {
    TempDir dir;
    const std::string path = dir.file("tone.raw");
    std::atomic<double> now{10.0};
    RawToneOutput output(path, 10.0, [&] { return now.load(); });
    output.apply(10.0, {true, 900}, Site::current());
    now = 40.0;
    // Up to the hold-back before now, in which a refresh is still recognised.
    const auto expected = std::uint64_t((30 - ToneTimeline::kHoldbackSeconds) * 48000) * 2;
    for (int i = 0; i < 500 && std::filesystem::file_size(path) < expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(std::filesystem::file_size(path), expected) << "written as time passes, without a change";
    output.finish(40.5);
    EXPECT_EQ(samplesOf(path).size(), 30u * 48000 + 24000);
}

// A fine shift (the QRSS and WSPR modes) from its own sample on: one cycle
// more over the shifted second, and no step in the phase at the change.
TEST(RawTone, AShiftMovesTheToneFromItsSampleOnWithThePhaseKept) {
    TempDir dir;
    const std::string path = dir.file("tone.raw");
    {
        RawToneOutput output(path, 100.0, [] { return 100.0; });
        output.apply(100.0, {true, 900}, Site::current());
        output.apply(101.0, {true, 900, 1.0}, Site::current());
        output.apply(102.0, {true, 900, 0.0}, Site::current());
        output.finish(103.0);
    }
    const auto samples = samplesOf(path);
    ASSERT_EQ(samples.size(), 3u * 48000);
    const auto crossings = test::risingCrossings(samples);
    const double base = 1193180.0 / 900;
    for (const auto& [second, hertz] : {std::pair{0, base}, std::pair{1, base + 1}, std::pair{2, base}}) {
        const double f = test::frequencyBetween(crossings, second * 48000 + 100, (second + 1) * 48000 - 100) * 48000;
        EXPECT_NEAR(f, hertz, 0.01) << second;
    }
    // Phase kept: the cycles over the whole run are those of the three
    // seconds, with no cycle lost or added at the changes.
    EXPECT_NEAR(double(crossings.size()), 3 * base + 1, 1.5);
}

// What the writer met, as a tone change at `seconds` raises it once it has.
std::optional<ProgramError> raisedByAChangeWithin(RawToneOutput& output, double seconds, Steady::duration limit) {
    const auto until = Steady::now() + limit;
    std::optional<ProgramError> error;
    while (!error && Steady::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        error = raisedBy([&] { output.apply(seconds, {true, 900}, Site::current()); });
    }
    return error;
}

class RawFifo : public ::testing::Test {
protected:
    RawFifo() { EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0); }
    ~RawFifo() override {
        if (reader >= 0) ::close(reader);
    }
    void openReader() { reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }

    TempDir dir;
    std::string path = dir.file("tone.fifo");
    int reader = -1;
};

TEST_F(RawFifo, WithoutItsReaderStopsTheStartUp) {
    const auto error = raisedBy([&] { RawToneOutput output(path, 0.0, [] { return 0.0; }); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error(), RunTimeError::DeviceUnavailable);
    EXPECT_EQ(error->detail(),
              "The tone stream " + path + " (LF_TONE=raw:) is a FIFO nobody reads: start its reader first");
}

// A reader that stops reading fills the pipe: the writer waits, the tone
// changes do not, and the end waits only for its grace.
TEST_F(RawFifo, AReaderThatStopsHoldsNeitherTheChangesNorTheEnd) {
    openReader();
    ASSERT_GE(reader, 0);
    std::atomic<double> now{0.0};
    RawToneOutput output(path, 0.0, [&] { return now.load(); });
    output.apply(0.0, {true, 900}, Site::current());
    now = 60.0;  // far more than the pipe holds
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 100; ++i) output.apply(0.0, {i % 2 == 0, 900}, Site::current());
    const auto start = Steady::now();
    output.finish(60.0);
    EXPECT_LT(Steady::now() - start, std::chrono::seconds(4)) << "the end waits for the reader only so long";
    std::vector<char> buffer(1 << 20);
    const ssize_t got = ::read(reader, buffer.data(), buffer.size());
    EXPECT_GT(got, 0) << "what the pipe took was the tone";
}

// The process is not ended by SIGPIPE: the writer's failure is the next
// change's run-time error.
TEST_F(RawFifo, AReaderThatGoesAwayIsReportedAtTheNextChange) {
    openReader();
    ASSERT_GE(reader, 0);
    std::atomic<double> now{0.0};
    RawToneOutput output(path, 0.0, [&] { return now.load(); });
    ::close(reader);
    reader = -1;
    now = 1.0;
    const auto error = raisedByAChangeWithin(output, 1.0, std::chrono::seconds(3));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error(), RunTimeError::DeviceIoError);
    EXPECT_EQ(error->detail(), "Cannot write the tone stream " + path + ": Broken pipe");
    output.finish(1.0);
}

TEST_F(RawFifo, AReaderThatTakesNothingIsReportedAsStuck) {
    openReader();
    ASSERT_GE(reader, 0);
    std::atomic<double> now{0.0};
    RawToneOutput output(path, 0.0, [&] { return now.load(); });
    now = 60.0;
    const auto error = raisedByAChangeWithin(output, 60.0, std::chrono::seconds(10));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error(), RunTimeError::DeviceIoError);
    EXPECT_EQ(error->detail(), "The tone stream " + path + " has not been read for 5 s: its reader is stuck");
}

}  // namespace
}  // namespace lf::backend
