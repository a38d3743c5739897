// LF_TONE=audio: the reference tone on the sound card.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "services/device/tone_outputs/square_wave.h"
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

/// LF_TONE=audio: a thread renders blocks of 5 ms into the sink for as long
/// as the program runs; silence between tones keeps the stream going so a
/// tone starts within the device's latency. A sink failure is raised at the
/// next tone change.
class AudioToneOutput : public ToneOutput {
public:
    explicit AudioToneOutput(std::unique_ptr<AudioSink> sink);
    ~AudioToneOutput() override;
    void apply(double seconds, const ToneState& state, const Site& site) override;
    void finish(double seconds) noexcept override;

    static constexpr std::size_t kBlockSamples = kSampleRate / 200;

private:
    void run();

    std::unique_ptr<AudioSink> sink_;
    std::mutex lock_;
    SquareWave wave_;
    int error_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace lf::backend
