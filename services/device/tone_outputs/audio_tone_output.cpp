#include "services/device/tone_outputs/audio_tone_output.h"

#include <cstring>

#include "services/device/realtime.h"
#include "services/ground/errno_error.h"

namespace lf::backend {

AudioToneOutput::AudioToneOutput(std::unique_ptr<AudioSink> sink) : sink_(std::move(sink)) {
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
            wave_.render(block, kBlockSamples);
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

void AudioToneOutput::apply(double, const ToneState& state, const Site& site) {
    std::lock_guard guard(lock_);
    if (error_ != 0) {
        raiseError(errorFromErrno(-error_, RunTimeError::DeviceIoError), "Audio device " + sink_->name() + ": " + std::strerror(-error_), site);
    }
    wave_.set(state);
}

void AudioToneOutput::finish(double) noexcept {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    sink_->interrupt();
    thread_.join();
}

}  // namespace lf::backend
