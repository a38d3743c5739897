// The reference tone as samples: a square wave of exactly 1193180 / divisor
// Hz, for the sound card (LF_TONE=audio) and for WAV files (LF_TONE=wav:).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "services/device/backends/tone_backend.h"

namespace lf::backend {

constexpr int kSampleRate = 48000;  // Hz, mono, 16-bit

/// Pure generator: state in, samples out, no clock. The phase runs in double
/// so the frequency holds over hours; the edges are band-limited (polyBLEP)
/// so each edge keeps its place between samples instead of jumping to the
/// nearest one. A tone above the Nyquist frequency (divisors below 25) is
/// silence: a sound card cannot make it.
class SquareWave {
public:
    explicit SquareWave(int sampleRate = kSampleRate);

    /// From the next sample on. A tone that starts begins with its high
    /// half, as channel 2 does when its gate opens.
    void set(const ToneState& state);
    void render(std::int16_t* samples, std::size_t count);
    /// Hz of the tone sounding now; 0 when silent.
    double frequency() const;

private:
    int sampleRate_;
    bool sounding_ = false;
    double step_ = 0;   // cycles per sample
    double phase_ = 0;  // 0..1, the high half first
};

/// A mono 16-bit PCM WAV file. The header's sizes are filled in at close;
/// a file cut short by a crash still holds its samples.
class WavFile {
public:
    /// Raises "Path not found", "Permission denied" or "Path/File access
    /// error" with a detail line naming the file.
    WavFile(const std::string& path, int sampleRate, const Site& site = Site::current());
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    void append(const std::int16_t* samples, std::size_t count, const Site& site = Site::current());
    /// Completes the header and closes; never throws.
    void close() noexcept;
    std::uint64_t samplesWritten() const { return samples_; }

private:
    int fd_ = -1;
    std::string path_;
    int sampleRate_ = kSampleRate;
    std::uint64_t samples_ = 0;
};

/// LF_TONE=wav:PATH. Samples are generated for the time between tone
/// changes as the monotonic clock gives it, from `startSeconds` on. With a
/// `now` clock a thread keeps the file caught up every 200 ms, so that a
/// tone change never has minutes of samples to write while the bus waits.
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
    SquareWave wave_;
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

#ifdef LF_HAVE_ALSA
/// The ALSA playback device `device` ("default" when empty) at 48 kHz mono;
/// nullptr and the reason in `whyNot` when it does not open.
std::unique_ptr<AudioSink> openAlsaSink(const std::string& device, std::string& whyNot);
#endif

}  // namespace lf::backend
