/*
 * Drives real x86 ports, limited to the ranges granted at construction. The parser turns the
 * allow-list text into bases, the constructor asks for access to each range, and from then on
 * every access is checked against that same list. Writes and guarded writes raise an error for an
 * address outside it, while a read answers FFh. The list does not change after construction; the
 * lock covers only the port accesses.
 */
#include "services/device/port_devices/ioport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "services/device/port_address.h"

namespace lf::backend {

namespace {

constexpr std::uint16_t kFirstAllowedBase = 0x100;    // below: PIC, timer, keyboard, DMA, CMOS

std::string allowListText(const std::vector<std::uint16_t>& bases) {
    std::string text;
    for (auto base : bases) text += (text.empty() ? "" : ", ") + hexAddress(base);
    return text;
}

}  // namespace

std::vector<std::uint16_t> parsePortAllowList(const std::string& text, const Site& site) {
    std::vector<std::uint16_t> bases;
    std::size_t start = 0;
    // Blanks and commas alone select the default ports. Next to a real entry, a stray comma is an
    // error instead: "378," yields 378h and then an empty entry, which is refused below.
    const bool empty = text.find_first_not_of(" \t,") == std::string::npos;
    if (empty) return {port::kLpt1, port::kLpt2};
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        std::string entry = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        entry.erase(0, entry.find_first_not_of(" \t"));
        entry.erase(entry.find_last_not_of(" \t") + 1);
        std::uint16_t base = 0;
        // The upper limit keeps the port's last register within 16 bits, so base plus offset
        // cannot wrap round to a low address.
        if (!parseHexPort(entry, base) || base < kFirstAllowedBase || base > 0xFFFF - (port::kParallelPortSpan - 1)) {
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
    // The first refused range ends construction with an error, so a finished object holds access
    // to every base on its list.
    for (auto base : bases_) {
        if (const int result = io_.grant(base, port::kParallelPortSpan); result < 0) {
            const std::string range = hexAddress(base) + "-" + hexAddress(base + port::kParallelPortSpan - 1);
            if (result == -EPERM || result == -EACCES) {
                raiseError(RunTimeError::PermissionDenied,
                           "LF_IO=ioport: no access to ports " + range + "; run as root or grant CAP_SYS_RAWIO", site);
            }
            raiseError(RunTimeError::DeviceUnavailable,
                       "LF_IO=ioport: ioperm for " + range + " failed: " + std::strerror(-result), site);
        }
    }
}

bool IoPortBackend::handles(std::uint16_t address) const { return !port::isSystemPort(address); }

// Points into `bases_`, or is null when no allowed range holds the address. Of overlapping ranges
// the first listed wins, and that decides which offset the address has.
const std::uint16_t* IoPortBackend::baseOf(std::uint16_t address) const {
    for (const auto& base : bases_) {
        if (address >= base && address - base < port::kParallelPortSpan) return &base;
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

void IoPortBackend::write(std::uint16_t address, std::uint8_t value, const Site& site) {
    // Raises for an address off the list, so `base` cannot be null below.
    prepare(address, site);
    const std::uint16_t* base = baseOf(address);
    const bool control = address - *base == port::kControlRegister;
    std::lock_guard guard(lock_);
    io_.out(address, control ? value & port::kControlPinMask : value);
}

GuardedWrite IoPortBackend::guardedWrite(std::uint16_t address, std::uint8_t value, const Site& site) {
    prepare(address, site);
    const bool control = address - *baseOf(address) == port::kControlRegister;
    // Carries both bytes: the one the program asked for and the one the pins get, which differ
    // when a control byte has bits outside the mask.
    return {GuardedWrite::Way::PortOutput, address, value,
            static_cast<std::uint8_t>(control ? value & port::kControlPinMask : value)};
}

std::string IoPortBackend::describe(const std::vector<std::uint16_t>& used) const {
    std::string text;
    std::vector<std::uint16_t> named;
    for (const std::uint16_t address : used) {
        const std::uint16_t* base = baseOf(address);
        // Several registers of one port are named once: 378h and 37Ah together give "ports
        // 378h-37Ah".
        if (base == nullptr || std::find(named.begin(), named.end(), *base) != named.end()) continue;
        named.push_back(*base);
        text += (text.empty() ? "ports " : ", ") + hexAddress(*base) + "-" + hexAddress(*base + port::kParallelPortSpan - 1);
    }
    return text;
}

std::uint8_t IoPortBackend::read(std::uint16_t address) {
    // Answers without touching hardware, since no access was granted there.
    if (baseOf(address) == nullptr) return 0xFF;
    std::lock_guard guard(lock_);
    return io_.in(address);
}

}  // namespace lf::backend
