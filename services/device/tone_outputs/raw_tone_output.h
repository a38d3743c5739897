// LF_TONE=raw:PATH: the reference tone as bare samples into a file or a FIFO,
// for another program's signal chain.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "services/device/tone_outputs/square_wave.h"
#include "services/device/tone_outputs/tone_timeline.h"
#include "services/device/tone_outputs/tone_output.h"

namespace lf::backend {

/// What opening the stream `path` would refuse, found without opening it (a
/// check of the station; an open would be seen by a FIFO's reader): raises
/// as RawToneOutput's constructor does. True when it is a FIFO, whose reader
/// must then be running when the program starts.
bool lookRawStream(const std::string& path, const Site& site = Site::current());

/// Samples at 48 kHz, mono, signed 16-bit little-endian, with no header,
/// from `startSeconds` on, for the time the monotonic clock `now` gives.
/// apply() only notes the change and its time: a writer thread renders and
/// writes the samples every 20 ms, up to `ToneTimeline::kHoldbackSeconds`
/// before now, outside every lock, so a slow or stopped
/// reader never holds the keying. A FIFO needs its reader before the program
/// starts; one that goes away, or takes nothing for 5 s, is reported at the
/// next tone change. At the end the writer has 1 s to hand over what is
/// left, then the stream closes.
class RawToneOutput : public ToneOutput {
public:
    RawToneOutput(const std::string& path, double startSeconds, std::function<double()> now,
                  const Site& site = Site::current());
    ~RawToneOutput() override;
    RawToneOutput(const RawToneOutput&) = delete;
    RawToneOutput& operator=(const RawToneOutput&) = delete;

    void apply(double seconds, const ToneState& state, const Site& site) override;
    void finish(double seconds) noexcept override;

private:
    enum class Written { all, failed, stalled, cutShort };

    void run();
    std::size_t renderLocked(double until, std::int16_t* samples, std::size_t most);
    Written writeAll(const std::int16_t* samples, std::size_t count);
    void stop(double endSeconds) noexcept;

    /// A reader that takes nothing for this long is reported as stuck, so
    /// the samples it has not taken cannot pile up for weeks.
    static constexpr std::chrono::seconds kStallLimit{5};

    int fd_ = -1;
    std::string path_;
    double startSeconds_;
    std::function<double()> now_;
    std::mutex lock_;
    std::condition_variable wake_;
    ToneTimeline timeline_;
    // What stopped the writer, for the next tone change.
    bool faulted_ = false;
    RunTimeError faultError_ = RunTimeError::DeviceIoError;
    std::string faultDetail_;
    int writeErrno_ = 0;  // the writer thread's own
    std::atomic<bool> stopping_{false};
    double endSeconds_ = 0;
    std::chrono::steady_clock::time_point giveUpAt_;  // set before stopping_
    std::thread thread_;
};

}  // namespace lf::backend
