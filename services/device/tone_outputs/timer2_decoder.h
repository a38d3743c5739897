// Timer channel 2 and the speaker port as the writes to 42h, 43h and 61h leave
// them.
#pragma once

#include <cstdint>

#include "services/device/timer_8253.h"
#include "services/device/tone_outputs/tone_output.h"

namespace lf::backend {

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
