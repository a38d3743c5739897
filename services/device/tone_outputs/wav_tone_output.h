// LF_TONE=wav: the reference tone into a WAV file.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "services/device/tone_outputs/square_wave.h"
#include "services/device/tone_outputs/tone_timeline.h"
#include "services/device/tone_outputs/tone_output.h"
#include "services/device/tone_outputs/wav_file.h"

namespace lf::backend {

/// LF_TONE=wav:PATH. Samples are generated for the time between tone
/// changes as the monotonic clock gives it, from `startSeconds` on. With a
/// `now` clock a thread keeps the file caught up every 200 ms, to
/// `ToneTimeline::kHoldbackSeconds` before now, and a tone change is only
/// noted; without one each change writes the file up to that much before it.
class WavToneOutput : public ToneOutput {
public:
    WavToneOutput(const std::string& path, double startSeconds, std::function<double()> now = {},
                  const Site& site = Site::current());
    ~WavToneOutput() override;
    void apply(double seconds, const ToneState& state, const Site& site) override;
    void finish(double seconds) noexcept override;

private:
    void renderUntil(double seconds, const Site& site);
    void catchUp();

    std::mutex lock_;
    WavFile file_;
    ToneTimeline timeline_;
    double startSeconds_;
    std::function<double()> now_;
    // A write error met by the catch-up thread, for the next tone change.
    bool faulted_ = false;
    RunTimeError faultError_ = RunTimeError::DeviceIoError;
    std::string faultDetail_;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace lf::backend
