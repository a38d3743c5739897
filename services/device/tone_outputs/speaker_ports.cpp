#include "services/device/tone_outputs/speaker_ports.h"

#include "services/device/port_address.h"
#include "services/device/timer_8253.h"

namespace lf::backend {

std::unique_ptr<SpeakerPorts> SpeakerPorts::tryOpen(PortIo& io, int& error) {
    error = io.grant(port::kTimer2, 2);  // 42h and 43h
    if (error == 0) error = io.grant(port::kSpeaker, 1);
    if (error < 0) return nullptr;
    return std::unique_ptr<SpeakerPorts>(new SpeakerPorts(io));
}

bool SpeakerPorts::handles(std::uint16_t address) const { return port::isSpeakerPort(address); }

void SpeakerPorts::write(std::uint16_t address, std::uint8_t value, const Site& site) {
    std::lock_guard guard(lock_);
    if (address == port::kTimerControl && decodeTimerControl(value).channel != 2) {
        raiseError(RunTimeError::DeviceUnavailable,
                   "Timer control word " + hexAddress(value) + " is not for channel 2; only channel 2 is ours",
                   site);
    }
    if (address == port::kSpeaker) value = (io_.in(port::kSpeaker) & ~port::kSpeakerOn) | (value & port::kSpeakerOn);
    io_.out(address, value);
}

std::uint8_t SpeakerPorts::read(std::uint16_t address) {
    std::lock_guard guard(lock_);
    return io_.in(address);
}

GuardedWrite SpeakerPorts::guardedWrite(std::uint16_t address, std::uint8_t value, const Site&) {
    // Only the speaker port has a safe byte: gate and speaker off, the other
    // bits as the guardian then reads them.
    if (address != port::kSpeaker) return {GuardedWrite::Way::TraceOnly, address, value, value};
    return {GuardedWrite::Way::SpeakerPort, address, value, value};
}

void SpeakerPorts::shutdown() noexcept {
    // The tone driver's stop sequence has closed the gate already; this is
    // the last guard should the program die between two writes.
    std::lock_guard guard(lock_);
    io_.out(port::kSpeaker, io_.in(port::kSpeaker) & ~port::kSpeakerOn);
}

}  // namespace lf::backend
