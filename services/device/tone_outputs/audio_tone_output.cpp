#include "services/device/tone_outputs/audio_tone_output.h"

#include <cmath>
#include <cstring>

#include "services/device/clock.h"
#include "services/device/realtime.h"
#include "services/ground/errno_error.h"

namespace lf::backend {

namespace {

// Each block moves the stream's time base this part of the way to where the
// block was rendered: over some 1000 blocks (5 s), so a late wake-up of the
// thread hardly moves it, while the card's clock drift is followed.
constexpr double kTimeBaseSmoothing = 1.0 / 1024;

}  // namespace

AudioToneOutput::AudioToneOutput(std::unique_ptr<AudioSink> sink, std::function<double()> now)
    : sink_(std::move(sink)), now_(now ? std::move(now) : std::function<double()>(programSeconds)) {
    thread_ = std::thread([this] { run(); });
}

AudioToneOutput::~AudioToneOutput() { finish(0); }

void AudioToneOutput::run() {
    // The busy-waiting program thread may be pinned to one CPU; this thread
    // must not compete with it there.
    releaseTimingPin();
    std::int16_t block[kBlockSamples];
    while (!stopping_.load()) {
        {
            std::lock_guard guard(lock_);
            renderBlockLocked(block);
        }
        if (const int result = sink_->write(block, kBlockSamples); result < 0) {
            // Kept for the next tone change; after finish there is none, so
            // the interrupted write of the end is never reported.
            std::lock_guard guard(lock_);
            error_ = result;
            return;
        }
    }
}

void AudioToneOutput::renderBlockLocked(std::int16_t* block) {
    const double observed = now_() - double(timeline_.rendered()) / kSampleRate;
    if (!originKnown_) {
        origin_ = observed;
        originKnown_ = true;
    } else {
        origin_ += (observed - origin_) * kTimeBaseSmoothing;
    }
    timeline_.render(origin_, block, kBlockSamples);
}

void AudioToneOutput::apply(double seconds, const ToneState& state, const Site& site) {
    std::lock_guard guard(lock_);
    if (error_ != 0) {
        raiseError(errorFromErrno(-error_, RunTimeError::DeviceIoError), "Audio device " + sink_->name() + ": " + std::strerror(-error_), site);
    }
    timeline_.note(seconds + kChangeDelaySeconds, state);
}

void AudioToneOutput::finish(double) noexcept {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    sink_->interrupt();
    thread_.join();
}

}  // namespace lf::backend
