/*
 * Checks the speaker tone by its samples: a timer count goes in, and the pitch, start and end of
 * the resulting sound are measured. The WAV tests finish the output before reading the file back
 * from a temporary directory. Their time comes from arguments, an injected function or a fake
 * clock, so sample positions can be computed in advance. The audio tests run a real thread against
 * a sink that grants samples in portions, which fixes how far the stream has got at a tone change.
 * Expected pitches are 1193180 divided by the count.
 */
#include "services/device/backends/audio_tone_output.h"
#include "services/device/backends/square_wave.h"
#include "services/device/backends/wav_file.h"
#include "services/device/backends/wav_tone_output.h"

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
#include "services/device/tone.h"
#include "tests/services/device/backends/fakes.h"
#include "tests/services/device/backends/wav_reader.h"

namespace lf::backend {
namespace {

using test::measureTone;
using test::raised;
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

// The parameter is the timer count, not a frequency.
class WavDivisor : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(WavDivisor, ToneHasTheTimerFrequencyAndTheGatedLength) {
    TempDir dir;
    const std::string path = dir.file("tone.wav");
    const std::uint32_t divisor = GetParam();
    {
        // The second argument is the time of sample 0, and the times below are on the same scale.
        // The inner scope destroys the output before the file is read.
        WavToneOutput output(path, 100.0);
        output.apply(100.5, {true, divisor}, Site::current());
        output.apply(103.5, {false, divisor}, Site::current());
        output.finish(104.0);
    }
    const auto wav = readWav(path);
    ASSERT_TRUE(wav.valid);
    EXPECT_EQ(wav.sampleRate, 48000u);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.bits, 16);
    // From 100.0 to 104.0 is 4 s, so 192000 samples; at 2 bytes for one 16-bit mono sample that is
    // 384000 data bytes.
    ASSERT_EQ(wav.samples.size(), 4u * 48000) << "samples for the elapsed time, silence included";
    EXPECT_EQ(wav.dataBytes, wav.samples.size() * 2);
    // The RIFF size leaves out the first 8 bytes of the 44-byte header, so 36 bytes are added to
    // the data.
    EXPECT_EQ(wav.riffSize, wav.dataBytes + 36);

    const auto m = measureTone(wav.samples, wav.sampleRate);
    const double expected = 1193180.0 / divisor;
    // For count 900 the pitch is about 1325.76 Hz and the tolerance about 0.13 Hz, far less than
    // the step to count 901.
    EXPECT_NEAR(m.hertz, expected, expected * kTolerance);
    // The tone starts 0.5 s and stops 3.5 s after the start of the file: samples 24000 and 168000,
    // give or take one for rounding.
    EXPECT_NEAR(double(m.firstSound), 0.5 * 48000, 1);
    EXPECT_NEAR(double(m.lastSound), 3.5 * 48000, 1) << "silent from the stop on";
}

// 1325 Hz (the default), the band's highest and lowest tones, 1000 Hz, 60 Hz.
INSTANTIATE_TEST_SUITE_P(Divisors, WavDivisor, ::testing::Values(900u, 803u, 1902u, 1193u, 20000u));

TEST(SquareWave, ToneAboveHalfTheSampleRateIsSilence) {
    SquareWave wave;
    wave.set({true, 18});  // the 66.3 kHz of a frequency 0
    // Filled with ones, so the zeros counted below must have been written by render().
    std::vector<std::int16_t> samples(4800, 1);
    wave.render(samples.data(), samples.size());
    EXPECT_EQ(std::count(samples.begin(), samples.end(), 0), 4800);
    EXPECT_EQ(wave.frequency(), 0);
}

TEST(SquareWave, StartsWithTheHighHalfAndKeepsPhaseAcrossACountChange) {
    SquareWave wave;
    wave.set({true, 900});
    std::vector<std::int16_t> samples(48000);
    wave.render(samples.data(), 24000);
    EXPECT_GT(samples[1], 0);
    // Changes the count without closing the gate, halfway through the second of samples: 900 is
    // about 1325.8 Hz, 903 about 1321.4 Hz.
    wave.set({true, 903});
    wave.render(samples.data() + 24000, 24000);
    // A phase jump would show as a step far larger than the wave's own.
    for (std::size_t i = 1; i < samples.size(); ++i)
        ASSERT_LE(std::abs(samples[i] - samples[i - 1]), 2 * 16384 + 64) << i;
    // Measures the second half alone. The allowed 0.1 % is about 1.3 Hz, less than the 4.4 Hz
    // between the two counts, so a wave still running at the old count would fail.
    const auto m = measureTone({samples.begin() + 24000, samples.end()}, 48000);
    EXPECT_NEAR(m.hertz, 1193180.0 / 903, 1193180.0 / 903 * 1e-3);
}

TEST(WavFile, AFileThatCannotBeCreatedIsReportedWithItsName) {
    auto [thrown, error] = raised([] { WavFile file("/nonexistent-dir/tone.wav", kSampleRate); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(error.error(), RunTimeError::PathNotFound);
    EXPECT_NE(error.detail().find("/nonexistent-dir/tone.wav"), std::string::npos);
}

TEST(WavTone, KeepsTheFileCaughtUpBetweenToneChanges) {
    TempDir dir;
    const std::string path = dir.file("long.wav");
    // Atomic because the output's catch-up thread reads the time while the test changes it.
    std::atomic<double> now{10.0};
    WavToneOutput output(path, 10.0, [&] { return now.load(); });
    output.apply(10.0, {true, 900}, Site::current());
    now = 70.0;  // a minute of tone without a change
    // The catch-up thread writes it without waiting for the next change.
    for (int i = 0; i < 500 && std::filesystem::file_size(path) < 44 + 60u * 48000 * 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The 44-byte header and 60 s of 48000 two-byte samples make 5760044 bytes. The loop above
    // polls for up to about 5 s, so a thread that never catches up fails here instead of hanging.
    EXPECT_EQ(std::filesystem::file_size(path), 44 + 60u * 48000 * 2);
    output.finish(70.5);
    const auto wav = readWav(path);
    // Finishing at 70.5 adds the last half second, 24000 samples, to the minute already written.
    EXPECT_EQ(wav.samples.size(), 60u * 48000 + 24000);
    EXPECT_NEAR(measureTone(wav.samples, wav.sampleRate).hertz, 1193180.0 / 900, 1193180.0 / 900 * kTolerance);
}

// Time stands still until advance() is called, so the moment of a tick does not depend on the
// speed of the machine.
class FakeClock : public Clock {
public:
    std::chrono::nanoseconds monotonic() override { return now; }
    TimeOfDay timeOfDay() override { return {}; }
    void advance(double seconds) { now += std::chrono::nanoseconds(std::llround(seconds * 1e9)); }
    std::chrono::nanoseconds now{std::chrono::seconds(1000)};
};

TEST(WavTone, FollowsTheToneDriverFromStartToItsOwnStop) {
    TempDir dir;
    const std::string path = dir.file("driver.wav");
    FakeClock fake;
    installClock(&fake);
    {
        auto bus = std::make_unique<PortBus>();
        // The file starts at 1000.0, the same 1000 s at which FakeClock starts, so sample 0 is the
        // moment before the first advance.
        bus->addDevice(std::make_unique<ToneBackend>(std::make_unique<WavToneOutput>(path, 1000.0)));
        bus->addDevice(std::make_unique<SimulatedPc>());
        installPortBus(std::move(bus));
    }
    ToneDriver driver;
    auto ticker = std::make_unique<ManualTicker>(driver);
    // The driver takes over the ticker below; this pointer lets the test go on ticking it by hand.
    ManualTicker* ticks = ticker.get();
    driver.setTicker(std::move(ticker));

    fake.advance(0.25);
    driver.soundTone(1325, 20);  // 660 fast ticks
    int ticked = 0;
    // The limit of 2000 ends the loop if the driver never stops; about 660 ticks are expected.
    while (driver.playing() && ticked < 2000) {
        // The clock moves before the tick, so the first tick comes one period after soundTone().
        // That is why the sound is expected at 0.25 s plus one period.
        fake.advance(1 / kFastTickHz);
        ticks->tick();
        ++ticked;
    }
    EXPECT_FALSE(driver.playing());
    fake.advance(0.25);
    // Shutting down ends the file at the current fake time, so its length is the two quarter
    // seconds plus the ticks. The bus and the clock are uninstalled afterwards, before the local
    // objects go away.
    portBus().shutdown();
    installPortBus(nullptr);
    installClock(nullptr);

    const auto wav = readWav(path);
    ASSERT_TRUE(wav.valid);
    const auto m = measureTone(wav.samples, wav.sampleRate);
    EXPECT_NEAR(m.hertz, 1193180.0 / 900, 1193180.0 / 900 * kTolerance);
    // From the first tick's count to the stop 660 ticks later.
    const double seconds = double(m.lastSound + 1 - m.firstSound) / wav.sampleRate;
    // lastSound is itself a sounding sample, hence the + 1 above. Start and stop may each be
    // rounded by a sample, which gives the tolerance of two.
    EXPECT_NEAR(seconds, 660 / kFastTickHz, 2.0 / wav.sampleRate);
    EXPECT_NEAR(double(m.firstSound) / wav.sampleRate, 0.25 + 1 / kFastTickHz, 1.0 / wav.sampleRate);
    EXPECT_NEAR(double(wav.samples.size()) / wav.sampleRate, 0.5 + ticked / kFastTickHz, 1.0 / wav.sampleRate);
}

// A sink that takes only as many samples as the test allows, so the audio
// thread runs exactly as far as the test wants.
class FakeSink : public AudioSink {
public:
    int write(const std::int16_t* samples, std::size_t count) override {
        std::unique_lock guard(lock_);
        // A write is taken whole or not at all: it waits until the budget covers all of `count`,
        // unless an interrupt or a failure ends the wait.
        changed_.wait(guard, [&] { return interrupted_ || failWith_ != 0 || budget_ >= count; });
        // Tested first, so an interrupt wins over a pending failure. Both come back as negative
        // errno values.
        if (interrupted_) return -EINTR;
        if (failWith_ != 0) {
            failed_ = true;
            changed_.notify_all();
            return -failWith_;
        }
        budget_ -= count;
        received_.insert(received_.end(), samples, samples + count);
        changed_.notify_all();
        return 0;
    }
    void interrupt() noexcept override {
        std::lock_guard guard(lock_);
        interrupted_ = true;
        changed_.notify_all();
    }
    std::string name() const override { return "fake"; }

    /// Lets `count` more samples through and waits until they are taken.
    std::vector<std::int16_t> take(std::size_t count) {
        // The allowance should be a multiple of the writer's block size. With one and a half
        // blocks, one block passes, the half left over admits nothing, and this call waits on. The
        // result is a copy of all samples since the start, not just the new ones.
        std::unique_lock guard(lock_);
        const std::size_t target = received_.size() + count;
        budget_ += count;
        changed_.notify_all();
        changed_.wait(guard, [&] { return received_.size() >= target; });
        return received_;
    }
    // Returns once a write has reported the error, so the caller knows the audio thread has met
    // it. The error stays set, and later writes fail too.
    void failNext(int error) {
        std::unique_lock guard(lock_);
        failWith_ = error;
        changed_.notify_all();
        changed_.wait(guard, [&] { return failed_; });
    }

private:
    // Guards the fields below. The one condition variable serves the writing thread and the
    // waiting test alike, so changes are announced with notify_all.
    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t budget_ = 0;
    bool interrupted_ = false;
    int failWith_ = 0;
    bool failed_ = false;
    std::vector<std::int16_t> received_;
};

TEST(AudioTone, StreamsTheToneWhileGatedAndSilenceAfter) {
    auto sink = std::make_unique<FakeSink>();
    // The output owns the sink from the next line on, so this reference is good only while the
    // output lives.
    FakeSink& fake = *sink;
    AudioToneOutput output(std::move(sink));
    constexpr std::size_t kBlock = AudioToneOutput::kBlockSamples;

    fake.take(kBlock);  // the stream runs before any tone: silence
    output.apply(0, {true, 900}, Site::current());
    // With the block before, 101 blocks have been taken when the tone is stopped.
    fake.take(100 * kBlock);
    output.apply(0, {false, 900}, Site::current());
    const auto samples = fake.take(20 * kBlock);
    output.finish(0);

    const auto m = measureTone(samples, kSampleRate);
    EXPECT_NEAR(m.hertz, 1193180.0 / 900, 1193180.0 / 900 * kTolerance);
    // The first block was taken before the tone was set, so it must be silent. In all there are
    // 121 blocks, and the sound must end by block 103, two after the stop.
    EXPECT_GE(m.firstSound, kBlock);
    EXPECT_LE(m.lastSound, samples.size() - 18 * kBlock) << "silence within a block or two of the stop";
}

TEST(AudioTone, ASinkFailureIsRaisedAtTheNextToneChange) {
    auto sink = std::make_unique<FakeSink>();
    FakeSink& fake = *sink;
    AudioToneOutput output(std::move(sink));
    fake.failNext(EIO);
    output.finish(0);  // the thread has ended on the failure: its error is kept
    auto [thrown, error] = raised([&] { output.apply(0, {true, 900}, Site::current()); });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(error.error(), RunTimeError::DeviceIoError);
    // The text joins the sink's own name, "fake", with the system's message for EIO.
    EXPECT_EQ(error.detail(), "Audio device fake: Input/output error");
}

}  // namespace
}  // namespace lf::backend
