/*
 * Port writes pass through the decoder, and the output hears of them only when the decoded tone
 * state changes; the fine shift joins that state on its way out. One mutex covers decoder, shift
 * and the finished flag, so output calls never overlap. After shutdown the output gets no more
 * changes, while bytes are still decoded and read back.
 */
#include "services/device/tone_outputs/emulated_speaker_ports.h"

#include "services/device/clock.h"

namespace lf::backend {

EmulatedSpeakerPorts::EmulatedSpeakerPorts(std::unique_ptr<ToneOutput> output) : output_(std::move(output)) {}

EmulatedSpeakerPorts::~EmulatedSpeakerPorts() { shutdown(); }

bool EmulatedSpeakerPorts::handles(std::uint16_t address) const { return port::isSpeakerPort(address); }

ToneState EmulatedSpeakerPorts::stateLocked() const {
    ToneState state = decoder_.state();
    state.shiftHz = shiftHz_;
    return state;
}

void EmulatedSpeakerPorts::write(std::uint16_t address, std::uint8_t value, const Site& site) {
    std::lock_guard guard(lock_);
    if (decoder_.write(address, value) && !finished_) output_->apply(programSeconds(), stateLocked(), site);
}


// The caller gives the time here, whereas write() stamps its own. Repeating the same shift is
// dropped, so it cannot disturb the output.
void EmulatedSpeakerPorts::shiftTone(double seconds, double hertz, const Site& site) {
    std::lock_guard guard(lock_);
    if (hertz == shiftHz_) return;
    shiftHz_ = hertz;
    if (!finished_) output_->apply(seconds, stateLocked(), site);
}

std::uint8_t EmulatedSpeakerPorts::read(std::uint16_t) {
    std::lock_guard guard(lock_);
    return decoder_.speakerPort();
}

// Runs again from the destructor; the flag keeps finish() to a single call.
void EmulatedSpeakerPorts::shutdown() noexcept {
    std::lock_guard guard(lock_);
    if (finished_) return;
    finished_ = true;
    output_->finish(programSeconds());
}

GuardedWrite EmulatedSpeakerPorts::guardedWrite(std::uint16_t address, std::uint8_t value, const Site&) {
    std::lock_guard guard(lock_);
    GuardedWrite write{GuardedWrite::Way::TraceOnly, address, value, value};
    if (address == port::kSpeaker && !finished_ && output_->guardianSilenceFd() >= 0) {
        write.way = GuardedWrite::Way::ConsoleSilence;
        write.fd = output_->guardianSilenceFd();
    }
    return write;
}

}  // namespace lf::backend
