/*
 * Keeps the last byte written to each port and, for ports 40h-43h, the state of the timer
 * channels. A write updates both under one lock, which the reads and state getters also take, so
 * they see a whole write or none of it. No real port is touched.
 */
#include "services/device/sim.h"

namespace lf {

namespace {

constexpr std::uint8_t kSpeakerIdle = 0x30;  // port 61h: gate and speaker off, status bits 4-5 set
constexpr std::uint8_t kPicMaskIdle = 0xB8;  // port 21h: IRQs 3, 4, 5 and 7 masked
constexpr std::uint16_t kRefreshCount = 18;  // channel 1, memory refresh

}  // namespace

SimulatedPc::SimulatedPc() {
    lastValue_[port::kSpeaker] = kSpeakerIdle;
    lastValue_[port::kPicMask] = kPicMaskIdle;
    // Channels 0 and 2 keep count 0, which stands for 65536.
    timer_[0].mode = 3;
    timer_[1].mode = 2;
    timer_[1].count = kRefreshCount;
    timer_[2].mode = 3;
}

void SimulatedPc::write(std::uint16_t address, std::uint8_t value, const Site&) {
    std::lock_guard guard(lock_);
    lastValue_[address] = value;

    if (address == port::kTimerControl) {
        const TimerControlWord word = decodeTimerControl(value);
        // Such a word is already recorded above but leaves the channels unchanged.
        if (!word.programs()) return;
        SimTimerChannel& timer = timer_[static_cast<std::size_t>(word.channel)];
        timer.mode = word.mode;
        timer.program(word.access);
        return;
    }

    if (address >= port::kTimer0 && address <= port::kTimer2) {
        SimTimerChannel& timer = timer_[address - port::kTimer0];
        // Until load yields a count, the channel keeps its previous one.
        if (const auto count = timer.load(value)) timer.count = *count;
    }
}

std::uint8_t SimulatedPc::read(std::uint16_t address) {
    std::lock_guard guard(lock_);
    // Gives back the last byte written, not live status: at power-on 61h reads 30h, so setting
    // both speaker bits writes 33h.
    return lastValue_[address];
}

std::string SimulatedPc::describe(const std::vector<std::uint16_t>& used) const {
    for (const std::uint16_t address : used)
        if (port::isSpeakerPort(address)) return "(simulated: silent)";
    return "(simulated: nothing is keyed)";
}

std::uint8_t SimulatedPc::lastWritten(std::uint16_t address) const {
    std::lock_guard guard(lock_);
    return lastValue_[address];
}

SimTimerChannel SimulatedPc::timerChannel(int channel) const {
    std::lock_guard guard(lock_);
    // Returns a copy; at() throws for a channel outside 0-2, negatives included.
    return timer_.at(static_cast<std::size_t>(channel));
}

std::uint8_t SimulatedPc::speakerPort() const { return lastWritten(port::kSpeaker); }

std::uint8_t SimulatedPc::interruptMask() const { return lastWritten(port::kPicMask); }

}  // namespace lf
