// How the 8253 takes the bytes written to it: the control word at 43h and the
// count bytes at 40h-42h. The simulated PC and the tone backend both decode
// with this.
#pragma once

#include <cstdint>
#include <optional>

namespace lf {

namespace timer8253 {
constexpr int kReadBack = 3;              // channel field 3: 8254 read-back command
constexpr std::uint8_t kAccessLatch = 0;  // counter latch command, no reprogramming
constexpr std::uint8_t kAccessLow = 1;    // low byte only
constexpr std::uint8_t kAccessHigh = 2;   // high byte only
constexpr std::uint8_t kAccessBoth = 3;   // low byte, then high byte
}  // namespace timer8253

/// A control word at 43h.
struct TimerControlWord {
    int channel = 0;          // bits 7-6
    std::uint8_t access = 0;  // bits 5-4
    std::uint8_t mode = 0;    // bits 3-1, modes 6 and 7 taken as 2 and 3
    /// False for the read-back and latch commands, which leave the channel
    /// as it was.
    bool programs() const { return channel != timer8253::kReadBack && access != timer8253::kAccessLatch; }
};

TimerControlWord decodeTimerControl(std::uint8_t value);

/// One channel's count register as its byte writes load it.
struct TimerCountLoader {
    std::uint8_t access = timer8253::kAccessBoth;
    bool lowByteNext = true;       // the lobyte/hibyte access toggle
    std::uint8_t heldLowByte = 0;  // low byte written, waiting for the high byte

    /// A control word for the channel: its access mode, and the toggle reset.
    void program(std::uint8_t newAccess) {
        access = newAccess;
        lowByteNext = true;
    }
    /// The count this byte completes (0 means 65536), or nothing while the
    /// count waits for its high byte.
    std::optional<std::uint16_t> load(std::uint8_t value);
};

}  // namespace lf
