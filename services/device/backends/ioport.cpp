/*
 * Drives parallel-port registers and the PC speaker ports by direct port input and output. For the
 * parallel ports, the text of the allow-list becomes a list of bases, the constructor obtains
 * access to the registers behind each, and a write goes out only if its address falls in one of
 * those ranges. The speaker class stands apart: it exists only once its ports have been granted,
 * and it changes just its own two bits of 61h. In both classes lock_ covers the port access
 * itself, which matters most where a byte is read, changed and written back.
 */
#include "services/device/backends/ioport.h"

#include <cerrno>
#include <cstring>

#include "services/device/backends/backends.h"
#include "services/device/timer_8253.h"

namespace lf::backend {

namespace {

constexpr std::uint16_t kFirstAllowedBase = 0x100;    // below: PIC, timer, keyboard, DMA, CMOS
constexpr std::uint8_t kSpeakerBits = 0x03;           // 61h bit 0 timer 2 gate, bit 1 speaker data

std::string allowListText(const std::vector<std::uint16_t>& bases) {
    std::string text;
    for (auto base : bases) text += (text.empty() ? "" : ", ") + hexAddress(base);
    return text;
}

}  // namespace

// Blank text, or text of nothing but commas, gives the two default ports. Otherwise one bad entry
// refuses the whole list, and "378," is refused too, because the loop also visits the empty piece
// after the last comma. Order and duplicates are kept.
std::vector<std::uint16_t> parsePortAllowList(const std::string& text, const Site& site) {
    std::vector<std::uint16_t> bases;
    std::size_t start = 0;
    const bool empty = text.find_first_not_of(" \t,") == std::string::npos;
    if (empty) return {port::kLpt1, port::kLpt2};
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        entry.erase(0, entry.find_first_not_of(" \t"));
        // For a blank entry the erase above has already removed everything; npos + 1 then wraps to
        // 0 and this erases nothing.
        entry.erase(entry.find_last_not_of(" \t") + 1);
        std::uint16_t base = 0;
        // The upper bound keeps the last register of the port within 16 bits, so adding an offset
        // to an accepted base cannot wrap.
        if (!parseHexPort(entry, base) || base < kFirstAllowedBase || base > 0xFFFF - (kParallelPortSpan - 1)) {
            raiseError(RunTimeError::DeviceUnavailable,
                       "LF_IOPORTS entry \"" + entry + "\" is not a parallel port base (hex, 100-FFFC), e.g. 378",
                       site);
        }
        bases.push_back(base);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return bases;
}

IoPortBackend::IoPortBackend(std::vector<std::uint16_t> bases, PortIo& io, const Site& site)
    : io_(io), bases_(std::move(bases)) {
    // Walks the member, since the parameter has been moved from. grant() reports failure as a
    // negative errno, and the first refused range ends construction.
    for (auto base : bases_) {
        if (const int result = io_.grant(base, kParallelPortSpan); result < 0) {
            const std::string range = hexAddress(base) + "-" + hexAddress(base + kParallelPortSpan - 1);
            if (result == -EPERM || result == -EACCES) {
                raiseError(RunTimeError::PermissionDenied,
                           "LF_IO=ioport: no access to ports " + range + "; run as root or grant CAP_SYS_RAWIO", site);
            }
            raiseError(RunTimeError::DeviceUnavailable,
                       "LF_IO=ioport: ioperm for " + range + " failed: " + std::strerror(-result), site);
        }
    }
}

// Addresses off the allow-list are accepted here on purpose, so that prepare() can refuse them
// with an error.
bool IoPortBackend::handles(std::uint16_t address) const { return !isSystemPort(address); }

// With base 378h, 378h to 37Ah match and 37Bh does not. If ranges overlap, the base listed first
// wins. The result points into bases_, and null means the address is not allowed.
const std::uint16_t* IoPortBackend::baseOf(std::uint16_t address) const {
    for (const auto& base : bases_) {
        if (address >= base && address - base < kParallelPortSpan) return &base;
    }
    return nullptr;
}

void IoPortBackend::prepare(std::uint16_t address, const Site& site) {
    if (baseOf(address) == nullptr) {
        raiseError(RunTimeError::DeviceUnavailable,
                   hexAddress(address) + " is not on the allow-list (" + allowListText(bases_) + "): set LF_IOPORTS",
                   site);
    }
}

// prepare() raises an error for an address off the list, so the pointer from baseOf() is not null
// afterwards.
void IoPortBackend::write(std::uint16_t address, std::uint8_t value, const Site& site) {
    prepare(address, site);
    const std::uint16_t* base = baseOf(address);
    const bool control = address - *base == kControlRegister;
    std::lock_guard guard(lock_);
    // Only the control register is masked: 25h written to 37Ah goes out as 05h, while 25h written
    // to 378h goes out whole.
    io_.out(address, control ? value & kControlPinMask : value);
}

// Touches no hardware. It returns the requested value next to the byte for the port, masked as in
// write(), so the two methods must keep the same rule.
GuardedWrite IoPortBackend::guardedWrite(std::uint16_t address, std::uint8_t value, const Site& site) {
    prepare(address, site);
    const bool control = address - *baseOf(address) == kControlRegister;
    return {GuardedWrite::Way::PortOutput, address, value,
            static_cast<std::uint8_t>(control ? value & kControlPinMask : value)};
}

// An address off the list reads as FFh instead of raising an error, and the port is not touched.
std::uint8_t IoPortBackend::read(std::uint16_t address) {
    if (baseOf(address) == nullptr) return 0xFF;
    std::lock_guard guard(lock_);
    return io_.in(address);
}

// Returns null with a negative errno in error if either grant fails; on success error is 0. The
// speaker port is requested only after the timer ports were granted.
std::unique_ptr<SpeakerPorts> SpeakerPorts::tryOpen(PortIo& io, int& error) {
    error = io.grant(port::kTimer2, 2);  // 42h and 43h
    if (error == 0) error = io.grant(port::kSpeaker, 1);
    if (error < 0) return nullptr;
    return std::unique_ptr<SpeakerPorts>(new SpeakerPorts(io));
}

bool SpeakerPorts::handles(std::uint16_t address) const {
    return address == port::kTimer2 || address == port::kTimerControl || address == port::kSpeaker;
}

void SpeakerPorts::write(std::uint16_t address, std::uint8_t value, const Site& site) {
    std::lock_guard guard(lock_);
    // Port 43h is shared by all timer channels, so the control word is decoded first and one for
    // another channel never reaches the timer.
    if (address == port::kTimerControl && decodeTimerControl(value).channel != 2) {
        raiseError(RunTimeError::DeviceUnavailable,
                   "Timer control word " + hexAddress(value) + " is not for channel 2; only channel 2 is ours",
                   site);
    }
    // The other bits of 61h belong to the system and are kept as read: with 30h in the port,
    // writing FFh sends 33h. The lock keeps another write through this object from falling between
    // the read and the output.
    if (address == port::kSpeaker) value = (io_.in(port::kSpeaker) & ~kSpeakerBits) | (value & kSpeakerBits);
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
    // Clears gate and speaker data and keeps the rest, so 33h becomes 30h. Repeating it changes
    // nothing further.
    io_.out(port::kSpeaker, io_.in(port::kSpeaker) & ~kSpeakerBits);
}

}  // namespace lf::backend
