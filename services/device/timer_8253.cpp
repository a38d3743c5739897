/*
 * Splits a control word into its fields and assembles count bytes by the access mode last
 * programmed, holding a low byte between calls when both are due.
 */
#include "services/device/timer_8253.h"

namespace lf {

namespace {

constexpr std::uint8_t kChannelShift = 6;     // control word bits 7-6: channel
constexpr std::uint8_t kAccessShift = 4;      // bits 5-4: access mode
constexpr std::uint8_t kModeShift = 1;        // bits 3-1: mode
constexpr std::uint8_t kModeAliasBit = 0x04;  // modes 6 and 7 are modes 2 and 3

}  // namespace

TimerControlWord decodeTimerControl(std::uint8_t value) {
    // For example B6h, 10 11 011 0 in binary, gives channel 2, access 3 and mode 3.
    TimerControlWord word;
    word.channel = value >> kChannelShift;
    word.access = (value >> kAccessShift) & 0x03;
    word.mode = (value >> kModeShift) & 0x07;
    // Clearing bit 2 turns 6 into 2 and 7 into 3.
    if (word.mode > 5) word.mode &= static_cast<std::uint8_t>(~kModeAliasBit);
    return word;
}

std::optional<std::uint16_t> TimerCountLoader::load(std::uint8_t value) {
    switch (access) {
        case timer8253::kAccessLow: return value;
        case timer8253::kAccessHigh: return static_cast<std::uint16_t>(value << 8);
        default:
            // Low byte first: A9h returns nothing, then 04h returns 04A9h, which is 1193.
            if (lowByteNext) {
                heldLowByte = value;
                lowByteNext = false;
                return std::nullopt;
            }
            lowByteNext = true;
            return static_cast<std::uint16_t>(value << 8 | heldLowByte);
    }
}

}  // namespace lf
