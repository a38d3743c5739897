/*
 * Checks the WAV files of the tone output by reading them back and measuring pitch, start, end and
 * length. Times are program time in seconds, counted from the start given to the constructor, so a
 * sample's place follows from the time of the change and not from when it was written. The tests
 * go from direct calls, through the background catch-up, to a tone driver whose port writes pass
 * through emulated speaker ports. A file's length is final only after finish or the bus shutdown.
 */
#include "services/device/tone_outputs/wav_tone_output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "services/device/clock.h"
#include "services/device/sim.h"
#include "services/device/tone_outputs/emulated_speaker_ports.h"
#include "services/device/tone.h"
#include "tests/services/device/system/fakes.h"
#include "tests/services/device/tone_outputs/wav_reader.h"
#include "tests/support/station.h"

namespace lf::backend {
namespace {

using test::measureTone;
using test::readWav;

constexpr double kTolerance = 1e-4;  // 0.01 %

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/lf-tone-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The parameter is the timer divisor; the expected pitch is 1193180 Hz divided by it.
class WavDivisor : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(WavDivisor, ToneHasTheTimerFrequencyAndTheGatedLength) {
    TempDir dir;
    const std::string path = dir.file("tone.wav");
    const std::uint32_t divisor = GetParam();
    {
        WavToneOutput output(path, 100.0);
        output.apply(100.5, {true, divisor}, Site::current());
        output.apply(103.5, {false, divisor}, Site::current());
        // Finishing half a second after the stop adds trailing silence: 104.0 - 100.0 gives 4 s,
        // or 192000 samples.
        output.finish(104.0);
    }
    const auto wav = readWav(path);
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.sampleRate, 48000u);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.bits, 16);
    ASSERT_EQ(wav.samples.size(), 4u * 48000) << "samples for the elapsed time, silence included";
    EXPECT_EQ(wav.dataBytes, wav.samples.size() * 2);
    EXPECT_EQ(wav.riffSize, wav.dataBytes + WavFile::kHeaderBytes - 8);

    const auto m = measureTone(wav.samples, wav.sampleRate);
    const double expected = 1193180.0 / divisor;
    EXPECT_NEAR(m.hertz, expected, expected * kTolerance);
    // The tone starts at sample 24000 and ends near 168000, each within one sample, since a change
    // seldom falls exactly on a sample.
    EXPECT_NEAR(double(m.firstSound), 0.5 * 48000, 1);
    EXPECT_NEAR(double(m.lastSound), 3.5 * 48000, 1) << "silent from the stop on";
}

// 1325 Hz (the default), the band's highest and lowest tones, 1000 Hz, 60 Hz.
INSTANTIATE_TEST_SUITE_P(Divisors, WavDivisor, ::testing::Values(900u, 803u, 1902u, 1193u, 20000u));

TEST(WavTone, KeepsTheFileCaughtUpBetweenToneChanges) {
    TempDir dir;
    const std::string path = dir.file("long.wav");
    // Atomic because the catch-up thread reads the time while the test moves it.
    std::atomic<double> now{10.0};
    WavToneOutput output(path, 10.0, [&] { return now.load(); });
    output.apply(10.0, {true, 900}, Site::current());
    now = 70.0;  // a minute of tone without a change
    // The catch-up thread writes it without waiting for the next change, up
    // to the hold-back before now in which a refresh is still recognised.
    const auto expected = WavFile::kHeaderBytes + std::uint64_t((60 - ToneTimeline::kHoldbackSeconds) * 48000) * 2;
    // Waits up to 5 s of real time for the thread. The exact comparison afterwards also fails if
    // it wrote into the hold-back.
    for (int i = 0; i < 500 && std::filesystem::file_size(path) < expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(std::filesystem::file_size(path), expected);
    // Finishing writes the held-back stretch too: 60.5 s make 2904000 samples.
    output.finish(70.5);
    const auto wav = readWav(path);
    EXPECT_EQ(wav.samples.size(), 60u * 48000 + 24000);
    EXPECT_NEAR(measureTone(wav.samples, wav.sampleRate).hertz, 1193180.0 / 900, 1193180.0 / 900 * kTolerance);
}

class FakeClock : public Clock {
public:
    std::chrono::nanoseconds monotonic() override { return now; }
    TimeOfDay timeOfDay() override { return {}; }
    void advance(double seconds) { now += std::chrono::nanoseconds(std::llround(seconds * 1e9)); }
    // Starts at the same 1000 s that the driver test gives its output as the file's start.
    std::chrono::nanoseconds now{std::chrono::seconds(1000)};
};

TEST(WavTone, FollowsTheToneDriverFromStartToItsOwnStop) {
    TempDir dir;
    const std::string path = dir.file("driver.wav");
    int ticked = 0;
    {
        FakeClock fake;  // outlives the station, whose end still writes
        std::vector<std::unique_ptr<PortDevice>> front;
        front.push_back(std::make_unique<EmulatedSpeakerPorts>(std::make_unique<WavToneOutput>(path, 1000.0)));
        test::SimulatedStation station(std::move(front));
        // The samples are placed by program time: a clock that moves only
        // when told, over the station's, which runs in real time.
        installClock(&fake);
        ToneDriver driver;
        auto ticker = std::make_unique<ManualTicker>(driver);
        // The driver takes ownership of the ticker; this pointer stays usable for as long as the
        // driver keeps it.
        ManualTicker* ticks = ticker.get();
        driver.setTicker(std::move(ticker));

        fake.advance(0.25);
        driver.soundTone(1325, 20);  // 660 fast ticks
        // The bound ends the loop even if the tone never stops, and the check after it then fails.
        while (driver.playing() && ticked < 2000) {
            // The clock moves before the tick, so the port writes made by the tick carry that
            // tick's time.
            fake.advance(1 / kFastTickHz);
            ticks->tick();
            ++ticked;
        }
        EXPECT_FALSE(driver.playing());
        fake.advance(0.25);
        portBus().shutdown();  // the file is complete; later writes do not reach it
    }

    const auto wav = readWav(path);
    ASSERT_TRUE(wav.valid);
    const auto m = measureTone(wav.samples, wav.sampleRate);
    // The driver loads the whole count 900 for 1325 Hz, so the pitch is 1325.76 Hz; the nominal
    // 1325 would lie outside the tolerance.
    EXPECT_NEAR(m.hertz, 1193180.0 / 900, 1193180.0 / 900 * kTolerance);
    // From the first tick's count to the stop 660 ticks later.
    const double seconds = double(m.lastSound + 1 - m.firstSound) / wav.sampleRate;
    EXPECT_NEAR(seconds, 660 / kFastTickHz, 2.0 / wav.sampleRate);
    // The tone is requested at 0.25 s, but its count is loaded only by the first tick, one tick
    // later.
    EXPECT_NEAR(double(m.firstSound) / wav.sampleRate, 0.25 + 1 / kFastTickHz, 1.0 / wav.sampleRate);
    // The two quarter seconds around the loop make the 0.5.
    EXPECT_NEAR(double(wav.samples.size()) / wav.sampleRate, 0.5 + ticked / kFastTickHz, 1.0 / wav.sampleRate);
}

}  // namespace
}  // namespace lf::backend
