#include "services/device/sim.h"

namespace lf {

namespace {

constexpr std::uint8_t kSpeakerIdle = 0x30;  // port 61h: gate and speaker off, status bits 4-5 set
constexpr std::uint8_t kPicMaskIdle = 0xB8;  // port 21h: IRQs 3, 4, 5 and 7 masked
constexpr std::uint16_t kRefreshCount = 18;  // channel 1, memory refresh

constexpr std::uint8_t kChannelShift = 6;    // control word bits 7-6: channel
constexpr std::uint8_t kReadBack = 3;        // channel field 3: 8254 read-back command
constexpr std::uint8_t kAccessShift = 4;     // bits 5-4: access mode
constexpr std::uint8_t kAccessLatch = 0;     // counter latch command, no reprogramming
constexpr std::uint8_t kAccessLow = 1;
constexpr std::uint8_t kAccessHigh = 2;
constexpr std::uint8_t kModeShift = 1;       // bits 3-1: mode
constexpr std::uint8_t kModeAliasBit = 0x04; // modes 6 and 7 are modes 2 and 3

}  // namespace

SimulatedPc::SimulatedPc() {
    lastValue_[port::kSpeaker] = kSpeakerIdle;
    lastValue_[port::kPicMask] = kPicMaskIdle;
    timer_[0].mode = 3;
    timer_[1].mode = 2;
    timer_[1].count = kRefreshCount;
    timer_[2].mode = 3;
}

void SimulatedPc::write(std::uint16_t address, std::uint8_t value, const Site&) {
    std::lock_guard guard(lock_);
    lastValue_[address] = value;

    if (address == port::kTimerControl) {
        const int channel = value >> kChannelShift;
        const std::uint8_t access = (value >> kAccessShift) & 0x03;
        if (channel == kReadBack || access == kAccessLatch) return;
        SimTimerChannel& timer = timer_[channel];
        std::uint8_t mode = (value >> kModeShift) & 0x07;
        if (mode > 5) mode &= static_cast<std::uint8_t>(~kModeAliasBit);
        timer.mode = mode;
        timer.access = access;
        timer.lowByteNext = true;  // a control word resets the byte toggle
        return;
    }

    if (address >= port::kTimer0 && address <= port::kTimer2) {
        SimTimerChannel& timer = timer_[address - port::kTimer0];
        switch (timer.access) {
            case kAccessLow:
                timer.count = value;
                break;
            case kAccessHigh:
                timer.count = static_cast<std::uint16_t>(value << 8);
                break;
            default:
                if (timer.lowByteNext) {
                    timer.heldLowByte = value;
                    timer.lowByteNext = false;
                } else {
                    timer.count = static_cast<std::uint16_t>(value << 8 | timer.heldLowByte);
                    timer.lowByteNext = true;
                }
                break;
        }
    }
}

std::uint8_t SimulatedPc::read(std::uint16_t address) {
    std::lock_guard guard(lock_);
    return lastValue_[address];
}

std::uint8_t SimulatedPc::lastWritten(std::uint16_t address) const {
    std::lock_guard guard(lock_);
    return lastValue_[address];
}

SimTimerChannel SimulatedPc::timerChannel(int channel) const {
    std::lock_guard guard(lock_);
    return timer_.at(static_cast<std::size_t>(channel));
}

std::uint8_t SimulatedPc::speakerPort() const { return lastWritten(port::kSpeaker); }

std::uint8_t SimulatedPc::interruptMask() const { return lastWritten(port::kPicMask); }

}  // namespace lf
