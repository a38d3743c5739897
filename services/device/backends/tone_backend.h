// The reference tone on outputs other than the timer chip itself: the writes
// the tone driver makes to 42h, 43h and 61h are decoded into "a square wave
// of 1193180 / divisor Hz, on or off", which an output then makes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/device/backends/syscalls.h"
#include "services/device/ports.h"
#include "services/device/timer_8253.h"

namespace lf::backend {

/// What timer channel 2 and the speaker port make of the writes so far.
struct ToneState {
    bool sounding = false;      // gate and speaker bits set, with a count loaded
    std::uint32_t divisor = 0;  // 1..65536 (a count of 0 is 65536); 0 before the first count
    bool operator==(const ToneState&) const = default;
};

/// Decodes writes to 43h (control word), 42h (count) and 61h (gate, speaker)
/// the way the 8253 and the speaker port take them.
class Timer2Decoder {
public:
    /// True when the write changed the state.
    bool write(std::uint16_t address, std::uint8_t value);
    ToneState state() const;
    std::uint8_t speakerPort() const { return speakerPort_; }

private:
    TimerCountLoader count_;
    std::uint32_t divisor_ = 0;
    std::uint8_t speakerPort_ = 0;
};

/// Makes the decoded tone. Called with the bus lock held, in the thread of
/// the write (the program, or the tone driver's tick).
class ToneOutput {
public:
    virtual ~ToneOutput() = default;
    /// The state from `seconds` (monotonic) on. May raise a run-time error.
    virtual void apply(double seconds, const ToneState& state, const Site& site) = 0;
    /// Program end at `seconds`: silence, close. Must not throw.
    virtual void finish(double seconds) noexcept = 0;
    /// A device whose sound outlives the process (the console's speaker):
    /// the descriptor the guardian silences it on; -1 when the sound ends
    /// with the process.
    virtual int guardianSilenceFd() const { return -1; }
};

/// The port device for 42h, 43h, 61h in front of an output; reads of 61h
/// answer the last byte written, as the simulated PC does.
class ToneBackend : public PortDevice {
public:
    explicit ToneBackend(std::unique_ptr<ToneOutput> output);
    ~ToneBackend() override;

    bool handles(std::uint16_t address) const override;
    void write(std::uint16_t address, std::uint8_t value, const Site& site) override;
    std::uint8_t read(std::uint16_t address) override;
    void shutdown() noexcept override;
    GuardedWrite guardedWrite(std::uint16_t address, std::uint8_t value, const Site& site) override;

private:
    std::mutex lock_;
    Timer2Decoder decoder_;
    std::unique_ptr<ToneOutput> output_;
    bool finished_ = false;
};

/// The counts KIOCSOUND can give: the kernel turns the argument into whole
/// hertz (1193182 / argument) and the speaker driver back into a count
/// (1193182 / hertz), silent outside 21..32766 Hz. 0 if silent.
std::uint32_t consoleSoundCount(std::uint32_t divisor);

/// LF_TONE=speaker without port access: the console's KIOCSOUND ioctl on the
/// first of `consoles` that opens and accepts it. nullptr and a text saying
/// what was tried when none does.
std::unique_ptr<ToneOutput> openConsoleSound(DeviceFiles& files, const std::vector<std::string>& consoles,
                                             std::string& whyNot);

}  // namespace lf::backend
