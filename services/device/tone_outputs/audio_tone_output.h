// LF_TONE=audio: the reference tone on the sound card.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "services/device/tone_outputs/square_wave.h"
#include "services/device/tone_outputs/tone_timeline.h"
#include "services/device/tone_outputs/tone_output.h"

namespace lf::backend {

/// Where the audio thread sends its samples.
class AudioSink {
public:
    virtual ~AudioSink() = default;
    /// Blocks until the device took the samples (that paces the thread):
    /// 0, or -errno.
    virtual int write(const std::int16_t* samples, std::size_t count) = 0;
    /// Makes a blocked write return; called before the thread is joined.
    virtual void interrupt() noexcept {}
    virtual std::string name() const = 0;
};

/// What the operator can do when the sound device fails with errno `error`
/// ("another program holds it; ..."): the advice after a sound-card error.
std::string audioAdvice(int error);

/// LF_TONE=audio: a thread renders blocks of 5 ms into the sink for as long
/// as the program runs; silence between tones keeps the stream going so a
/// tone starts within the device's latency. A sink failure is raised at the
/// next tone change.
///
/// Every change (the timer's, a QRSS keying's fine shift) is placed on the
/// sample its time falls on in the stream, `kChangeDelaySeconds` later than
/// asked, so that a change that arrives a little after its time still finds
/// its sample unrendered: the edges keep their spacing to the sample, and a
/// tone refresh is known whole before its stop is rendered (ToneTimeline).
/// The stream's time is its sample count on a time base taken from the clock
/// `now` at every block and smoothed over some seconds, which follows the
/// card's own clock.
///
/// `ppm`: how far the card's sample clock is off, measured (LF_AUDIO_PPM);
/// the samples are worked out for the rate the card really plays, so the
/// tone comes out at its frequency all the same.
/// LF_AUDIO_PPM's value: "" is 0; a plain decimal number with an optional
/// sign from -1000 to 1000. Anything else is refused with a line saying what
/// is accepted.
double parseAudioPpm(const std::string& value, const Site& site = Site::current());

class AudioToneOutput : public ToneOutput {
public:
    explicit AudioToneOutput(std::unique_ptr<AudioSink> sink, std::function<double()> now = {}, double ppm = 0);
    ~AudioToneOutput() override;
    void apply(double seconds, const ToneState& state, const Site& site) override;
    void finish(double seconds) noexcept override;
    std::string describe() const override { return "(ALSA device " + sink_->name() + ")"; }

    static constexpr std::size_t kBlockSamples = kSampleRate / 200;
    static constexpr double kChangeDelaySeconds = ToneTimeline::kHoldbackSeconds;

private:
    void run();
    void renderBlockLocked(std::int16_t* block);

    std::unique_ptr<AudioSink> sink_;
    std::function<double()> now_;
    double rate_;  // samples a second the card really plays
    std::mutex lock_;
    ToneTimeline timeline_;       // at the rate the card really plays
    double origin_ = 0;           // time of sample 0 on `now_`
    bool originKnown_ = false;
    int error_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace lf::backend
