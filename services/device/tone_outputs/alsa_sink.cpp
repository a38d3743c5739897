// The sound card through ALSA; built only when the ALSA library is found.
#include <alsa/asoundlib.h>

#include <atomic>
#include <cerrno>

#include "services/device/tone_outputs/alsa_sink.h"

namespace lf::backend {

namespace {

constexpr unsigned kLatencyMicroseconds = 40000;  // how long a tone change takes to be heard, at most
// The stream is non-blocking: a write waits in slices of this length, so a
// stalled sound server cannot keep the program from ending.
constexpr int kWaitSliceMs = 100;

// ALSA prints its own complaints on stderr, over the screen; the program
// reports a failure itself, with what to do.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

class AlsaSink : public AudioSink {
public:
    AlsaSink(snd_pcm_t* pcm, std::string device) : pcm_(pcm), device_(std::move(device)) {}
    ~AlsaSink() override {
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
    }
    AlsaSink(const AlsaSink&) = delete;
    AlsaSink& operator=(const AlsaSink&) = delete;

    int write(const std::int16_t* samples, std::size_t count) override {
        while (count > 0) {
            if (interrupted_.load()) return 0;
            snd_pcm_sframes_t done = snd_pcm_writei(pcm_, samples, count);
            if (done == -EAGAIN) {
                snd_pcm_wait(pcm_, kWaitSliceMs);
                continue;
            }
            if (done < 0) {
                // An underrun (the program starved us) is survivable: restart the stream.
                done = snd_pcm_recover(pcm_, static_cast<int>(done), 1);
                if (done < 0) return static_cast<int>(done);
                continue;
            }
            samples += done;
            count -= static_cast<std::size_t>(done);
        }
        return 0;
    }

    void interrupt() noexcept override { interrupted_.store(true); }

    std::string name() const override { return device_; }

private:
    snd_pcm_t* pcm_;
    std::string device_;
    std::atomic<bool> interrupted_{false};
};

}  // namespace

std::unique_ptr<AudioSink> openAlsaSink(const std::string& device, std::string& whyNot, int& error) {
    const std::string name = device.empty() ? "default" : device;
    snd_lib_error_set_handler(quietAlsa);
    snd_pcm_t* pcm = nullptr;
    if (const int result = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); result < 0) {
        whyNot = name + ": " + snd_strerror(result);
        error = -result;
        return nullptr;
    }
    // Resampling allowed: a card without 48 kHz still gets the exact tone
    // frequency, only through ALSA's converter.
    if (const int result = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kSampleRate,
                                              1, kLatencyMicroseconds);
        result < 0) {
        whyNot = name + ": " + snd_strerror(result);
        error = -result;
        snd_pcm_close(pcm);
        return nullptr;
    }
    return std::make_unique<AlsaSink>(pcm, name);
}

}  // namespace lf::backend
