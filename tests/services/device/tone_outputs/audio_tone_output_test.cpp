#include "services/device/tone_outputs/audio_tone_output.h"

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
#include "tests/services/device/system/fakes.h"
#include "tests/support/run_time_error.h"
#include "tests/services/device/tone_outputs/wav_reader.h"

namespace lf::backend {
namespace {

using test::measureTone;
using test::raisedBy;

constexpr double kTolerance = 1e-4;  // 0.01 %

// A sink that takes only as many samples as the test allows, so the audio
// thread runs exactly as far as the test wants.
class FakeSink : public AudioSink {
public:
    int write(const std::int16_t* samples, std::size_t count) override {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return interrupted_ || failWith_ != 0 || budget_ >= count; });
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
        std::unique_lock guard(lock_);
        const std::size_t target = received_.size() + count;
        budget_ += count;
        changed_.notify_all();
        changed_.wait(guard, [&] { return received_.size() >= target; });
        return received_;
    }
    /// Seconds of samples taken so far: a card whose clock is the stream.
    double seconds() {
        std::lock_guard guard(lock_);
        return double(received_.size()) / kSampleRate;
    }
    void failNext(int error) {
        std::unique_lock guard(lock_);
        failWith_ = error;
        changed_.notify_all();
        changed_.wait(guard, [&] { return failed_; });
    }

private:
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
    FakeSink& fake = *sink;
    AudioToneOutput output(std::move(sink));
    constexpr std::size_t kBlock = AudioToneOutput::kBlockSamples;

    fake.take(kBlock);  // the stream runs before any tone: silence
    output.apply(0, {true, 900}, Site::current());
    fake.take(100 * kBlock);
    output.apply(0, {false, 900}, Site::current());
    const auto samples = fake.take(20 * kBlock);
    output.finish(0);

    const auto m = measureTone(samples, kSampleRate);
    EXPECT_NEAR(m.hertz, 1193180.0 / 900, 1193180.0 / 900 * kTolerance);
    EXPECT_GE(m.firstSound, kBlock);
    EXPECT_LE(m.lastSound, samples.size() - 18 * kBlock) << "silence within a block or two of the stop";
}

TEST(AudioTone, ASinkFailureIsRaisedAtTheNextToneChange) {
    auto sink = std::make_unique<FakeSink>();
    FakeSink& fake = *sink;
    AudioToneOutput output(std::move(sink));
    fake.failNext(EIO);
    output.finish(0);  // the thread has ended on the failure: its error is kept
    const auto error = raisedBy([&] { output.apply(0, {true, 900}, Site::current()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error(), RunTimeError::DeviceIoError);
    EXPECT_EQ(error->detail(),
              "Audio device fake: Input/output error; aplay -l lists the cards; set LF_AUDIO_DEVICE, e.g. plughw:1,0");
}

// A shift lands on the sample its time falls on in the stream, a fixed delay
// later; the stream keeps its phase through it. The card's clock here is the
// stream itself, so the time base is exact.
TEST(AudioTone, AShiftFallsOnItsSampleAFixedDelayLater) {
    auto sink = std::make_unique<FakeSink>();
    FakeSink& fake = *sink;
    AudioToneOutput output(std::move(sink), [&fake] { return fake.seconds(); });
    fake.take(AudioToneOutput::kBlockSamples);
    output.apply(0.005, {true, 900, 0}, Site::current());
    // 50 Hz up at 0.1 s and back at 0.2 s, asked while the stream is still short of them.
    output.apply(0.1, {true, 900, 50}, Site::current());
    output.apply(0.2, {true, 900, 0}, Site::current());
    const auto samples = fake.take(kSampleRate / 2);
    output.finish(0);

    const auto crossings = test::risingCrossings(samples);
    for (const double at : {0.1, 0.2}) {
        const double expected = (at + AudioToneOutput::kChangeDelaySeconds) * kSampleRate;
        EXPECT_NEAR(test::frequencyEdgeNear(crossings, expected, 100), expected, 1.0) << at;
    }
    EXPECT_NEAR(test::frequencyBetween(crossings, 6500, 10000) * kSampleRate, 1193180.0 / 900 + 50, 1e-3);
}

// A card whose clock runs 100 ppm fast plays every sample that much sooner:
// the samples are made for the rate it really plays, so that the tone it
// sounds is the timer's frequency.
TEST(AudioTone, TheCardsMeasuredClockErrorIsMadeGood) {
    const double tone = 1193180.0 / 900;
    for (const double ppm : {100.0, -250.0, 0.0}) {
        auto sink = std::make_unique<FakeSink>();
        FakeSink& fake = *sink;
        AudioToneOutput output(std::move(sink), nullptr, ppm);
        fake.take(AudioToneOutput::kBlockSamples);
        output.apply(0, {true, 900}, Site::current());
        const auto samples = fake.take(200 * AudioToneOutput::kBlockSamples);
        output.finish(0);
        const auto crossings = test::risingCrossings(samples);
        const double perSample = test::frequencyBetween(crossings, 2000, double(samples.size() - 1000));
        const double played = kSampleRate * (1 + ppm * 1e-6);
        EXPECT_NEAR(perSample * played, tone, tone * 1e-7) << ppm;
        EXPECT_NEAR(perSample * kSampleRate, tone / (1 + ppm * 1e-6), tone * 1e-7) << ppm;
    }
}

TEST(AudioTone, TheClockCorrectionIsAPlainNumberOfPpmUpToAThousand) {
    for (const auto& [text, ppm] : {std::pair{"", 0.0}, std::pair{"12.5", 12.5}, std::pair{"-31", -31.0},
                                    std::pair{"+7", 7.0}, std::pair{"1000", 1000.0}, std::pair{"-1000.0", -1000.0},
                                    std::pair{".5", 0.5}}) {
        EXPECT_DOUBLE_EQ(parseAudioPpm(text), ppm) << text;
    }
    for (const char* text : {"1000.1", "-2000", "12ppm", "1e2", "0x10", "inf", "nan", "-", ".", "1.2.3", " 5", "--5"}) {
        const auto error = raisedBy([&] { parseAudioPpm(text); });
        ASSERT_TRUE(error) << text;
        EXPECT_EQ(error->error(), RunTimeError::IllegalFunctionCall);
        EXPECT_EQ(error->detail(), std::string("LF_AUDIO_PPM=") + text +
                                       " is not accepted; use the sound card's measured error in ppm from -1000 to "
                                       "1000, above 0 when its clock runs fast (e.g. 12.5 or -31)");
    }
}

}  // namespace
}  // namespace lf::backend
