/*
 * Follows port writes into a divisor and a speaker port byte, from which state() derives the tone;
 * comparing that tone before and after a write tells the caller whether anything changed.
 */
#include "services/device/timer2_decoder.h"

#include "services/device/ports.h"

namespace lf::backend {

namespace {

constexpr int kChannel2 = 2;
constexpr std::uint32_t kFullCount = 65536;  // a count of 0

}  // namespace

bool Timer2Decoder::write(std::uint16_t address, std::uint8_t value) {
    const ToneState before = state();
    if (address == port::kTimerControl) {
        const TimerControlWord word = decodeTimerControl(value);
        if (word.channel != kChannel2 || !word.programs()) return false;  // a latch leaves the count alone
        // This resets the byte order but keeps divisor_, so a control word alone never reports a
        // change.
        count_.program(word.access);
    } else if (address == port::kTimer2) {
        const auto count = count_.load(value);
        if (!count) return false;  // the count loads with its high byte
        // A count of 0 becomes 65536, leaving divisor_ 0 to mean that none has been loaded.
        divisor_ = *count == 0 ? kFullCount : *count;
    } else if (address == port::kSpeaker) {
        speakerPort_ = value;
    }
    return !(state() == before);
}

ToneState Timer2Decoder::state() const {
    ToneState state;
    state.divisor = divisor_;
    state.sounding = divisor_ != 0 && (speakerPort_ & port::kSpeakerGate) && (speakerPort_ & port::kSpeakerData);
    return state;
}

}  // namespace lf::backend
