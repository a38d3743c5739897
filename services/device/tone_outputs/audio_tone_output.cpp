#include "services/device/tone_outputs/audio_tone_output.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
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

constexpr double kMostPpm = 1000;

}  // namespace

std::string audioAdvice(int error) {
    switch (error) {
        case EBUSY:
            return "another program holds it; see fuser -v /dev/snd/*, or use a shared device such as default";
        case EACCES:
        case EPERM:
            return "no access; add the user to group audio, see ls -l /dev/snd";
        default:
            return "aplay -l lists the cards; set LF_AUDIO_DEVICE, e.g. plughw:1,0";
    }
}

double parseAudioPpm(const std::string& value, const Site& site) {
    if (value.empty()) return 0;
    // Digits with at most one point after an optional sign: strtod alone
    // would also take hexadecimal, exponents, "inf" and "nan".
    bool digit = false, point = false, plain = true;
    for (std::size_t i = 0; i < value.size() && plain; ++i) {
        const char c = value[i];
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else if (!(i == 0 && (c == '-' || c == '+'))) {
            plain = false;
        }
    }
    const double ppm = plain && digit ? std::strtod(value.c_str(), nullptr) : NAN;
    if (!(std::fabs(ppm) <= kMostPpm)) {
        raiseError(RunTimeError::IllegalFunctionCall,
                   "LF_AUDIO_PPM=" + value +
                       " is not accepted; use the sound card's measured error in ppm from -1000 to 1000, above 0 "
                       "when its clock runs fast (e.g. 12.5 or -31)",
                   site);
    }
    return ppm;
}

AudioToneOutput::AudioToneOutput(std::unique_ptr<AudioSink> sink, std::function<double()> now, double ppm)
    : sink_(std::move(sink)),
      now_(now ? std::move(now) : std::function<double()>(programSeconds)),
      rate_(kSampleRate * (1 + ppm * 1e-6)),
      timeline_(rate_) {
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
    const double observed = now_() - double(timeline_.rendered()) / rate_;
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
        raiseError(errorFromErrno(-error_, RunTimeError::DeviceIoError),
                   "Audio device " + sink_->name() + ": " + std::strerror(-error_) + "; " + audioAdvice(-error_), site);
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
