// Timer channel 2 and the speaker port as the writes to 42h, 43h and 61h leave
// them: what a tone output makes and the VCD trace draws.
#pragma once

#include <cstdint>

#include "services/device/timer_8253.h"

namespace lf::backend {

/// What timer channel 2 and the speaker port make of the writes so far.
struct ToneState {
    bool sounding = false;      // gate and speaker bits set, with a count loaded
    std::uint32_t divisor = 0;  // 1..65536 (a count of 0 is 65536); 0 before the first count
    double shiftHz = 0;         // added to 1193180 / divisor: the QRSS keying's fine shift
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

}  // namespace lf::backend
