/*
 * Holds what the device-backed parallel ports share: reading their map text, wording open
 * failures, looking at a device without keying it, and routing register writes to a connection. An
 * address is resolved to its mapped port, the connection is opened if the opening mode and purpose
 * allow it, and the byte is then driven and remembered for reading back. Port state is reached
 * under one lock, which the public methods take; the private helpers expect it to be held already.
 * Shutdown drops the connections but keeps the ports, so later calls still resolve.
 */
#include "services/device/port_devices/parallel_port.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "services/device/port_address.h"

namespace lf::backend {

// Each entry is split at its first colon only, so the device part may hold more of them:
// "378:gpiochip0:17" hands `take` the base 378h and "gpiochip0:17". An empty text or a trailing
// comma counts as an empty entry and raises the error.
void parsePortMap(const std::string& text, const char* variable, const char* format, const Site& site,
                  const std::function<bool(std::uint16_t base, const std::string& device)>& take) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string entry =
            trimBlanks(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        const std::size_t colon = entry.find(':');
        std::uint16_t base = 0;
        // The order matters: `base` is set by the parse before it is tested, and `take` runs last,
        // so it sees only a valid base and a non-empty device. Its own refusal gives the same
        // message.
        if (colon == std::string::npos || !parseHexPort(trimBlanks(entry.substr(0, colon)), base) ||
            port::isSystemPort(base) || trimBlanks(entry.substr(colon + 1)).empty() ||
            !take(base, trimBlanks(entry.substr(colon + 1)))) {
            raiseError(RunTimeError::DeviceUnavailable,
                       std::string(variable) + " entry \"" + entry + "\" is not " + format, site);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

// Cuts from the right, so "gpiochip0:17:LOW" gives "low" and leaves "gpiochip0:17". Only the field
// is lowercased, because what stays may be a path or label where case counts. Without a colon the
// text is left alone and nothing is returned.
std::optional<std::string> cutLastField(std::string& text) {
    const std::size_t last = text.rfind(':');
    if (last == std::string::npos) return std::nullopt;
    std::string field = trimBlanks(text.substr(last + 1));
    for (char& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    text = trimBlanks(text.substr(0, last));
    return field;
}

std::string portDeviceName(const PortMapping& port) {
    return port.device + " (port " + hexAddress(port.base) + ")";
}

// `error` is a positive errno value, so callers negate the results they get. `step` appears only
// in the default case; the other cases give the advice instead.
void raiseOpenFailure(const PortMapping& port, int error, const char* step, const OpenAdvice& advice,
                      const Site& site) {
    const std::string device = portDeviceName(port);
    switch (error) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            raiseDeviceError(RunTimeError::DeviceUnavailable, DeviceProblem::Missing,
                             device + " is missing: " + advice.missing, site);
        case EACCES:
        case EPERM:
            raiseDeviceError(RunTimeError::PermissionDenied, DeviceProblem::NoAccess,
                             device + ": no access; add the user to group " + advice.group + ", see ls -l " +
                                 port.device,
                             site);
        case EBUSY:
            raiseDeviceError(RunTimeError::DeviceUnavailable, DeviceProblem::Busy,
                             device + " is busy: " + advice.busy, site);
        default:
            raiseError(RunTimeError::DeviceIoError, device + ": " + step + ": " + std::strerror(error), site);
    }
}

void lookAtDevice(DeviceFiles& files, const PortMapping& port, const OpenAdvice& advice,
                  const std::function<void(const DeviceLook&)>& usable, const Site& site) {
    DeviceLook found;
    if (const int result = files.look(port.device, found); result < 0) raiseOpenFailure(port, -result, "open", advice, site);
    // In the start-up's order: its open meets the rights, its first ioctl
    // the kind of device.
    if (!found.mayReadWrite) raiseOpenFailure(port, EACCES, "open", advice, site);
    // The callback refuses a device of the wrong kind by raising; returning means it is
    // acceptable. It comes before the holder test, so a wrong device is reported as such even when
    // something has it open.
    usable(found);
    if (!found.holders.empty()) {
        // A beacon's guardian holds a copy of its devices: the same beacon.
        const DeviceHolder& holder = found.holders.front();
        const bool beacon = holder.name == "lfbeacon" || holder.name == "lf-guardian";
        // Only the busy text is replaced, in a copy, since the holder is known here by name and
        // process.
        OpenAdvice held = advice;
        held.busy = "held by " + (beacon ? std::string("a running beacon") : holder.name) + " (process " +
                    std::to_string(holder.pid) + ")";
        raiseOpenFailure(port, EBUSY, "open", held, site);
    }
}

ParallelPortDevice::ParallelPortDevice(std::vector<std::shared_ptr<const PortMapping>> ports, Opening opening,
                                       Naming naming, BusPurpose purpose)
    : opening_(opening), naming_(naming), purpose_(purpose) {
    for (auto& mapping : ports) ports_.push_back(Port{std::move(mapping), nullptr, 0, 0, false});
}

// Kept out of the constructor because opening needs the derived object: GpioBackend calls it once
// its `files_` is bound. A port that fails raises, and those after it stay unopened.
void ParallelPortDevice::openAll(const Site& site) {
    std::lock_guard guard(lock_);
    for (auto& port : ports_) openPort(port, site);
}

bool ParallelPortDevice::handles(std::uint16_t address) const { return !port::isSystemPort(address); }

const ParallelPortDevice::Port* ParallelPortDevice::portOf(std::uint16_t address) const {
    for (const auto& port : ports_) {
        if (address >= port.mapping->base && address - port.mapping->base < port::kParallelPortSpan) return &port;
    }
    return nullptr;
}

ParallelPortDevice::Port* ParallelPortDevice::portOf(std::uint16_t address) {
    return const_cast<Port*>(std::as_const(*this).portOf(address));
}

std::string ParallelPortDevice::describe(const std::vector<std::uint16_t>& used) const {
    std::lock_guard guard(lock_);
    std::string text;
    std::vector<const Port*> named;
    for (const std::uint16_t address : used) {
        const Port* port = portOf(address);
        if (port == nullptr || std::find(named.begin(), named.end(), port) != named.end()) continue;
        named.push_back(port);
        text += (text.empty() ? "" : ", ") + portDeviceName(*port->mapping);
    }
    return text;
}

// Raises for an unmapped address and for the status register, so callers are left with the data
// and control registers only. The caller must hold the lock, as the reference leads to shared
// state.
ParallelPortDevice::Port& ParallelPortDevice::mappedPort(std::uint16_t address, const Site& site) {
    Port* port = portOf(address);
    if (port == nullptr) {
        raiseError(RunTimeError::DeviceUnavailable,
                   std::string("No ") + naming_.port + " at " + hexAddress(address) + " (LF_IO=" + naming_.choice +
                       "): map it in " + naming_.variable,
                   site);
    }
    if (address - port->mapping->base == port::kStatusRegister) {
        raiseError(RunTimeError::DeviceUnavailable,
                   hexAddress(address) + " is the read-only status register of " + port->mapping->device, site);
    }
    return *port;
}

void ParallelPortDevice::openPort(Port& port, const Site& site) {
    if (purpose_ == BusPurpose::Check) {
        if (!port.looked) lookAt(*port.mapping, site);
        // Reached only if the look did not raise, so a port that failed is looked at again next
        // time, while a good one is looked at once.
        port.looked = true;
        return;
    }
    port.connection = connect(*port.mapping, site);
}

void ParallelPortDevice::prepare(std::uint16_t address, const Site& site) {
    // A check refuses an unmapped address as the keying's prepare would.
    if (opening_ == Opening::AtStart && purpose_ == BusPurpose::Keying) return;  // opened already, or closed for good
    std::lock_guard guard(lock_);
    Port& port = mappedPort(address, site);
    if (!port.connection) openPort(port, site);
}

namespace {

// What reaches the device for a byte written to the register `offset`.
std::uint8_t registerByte(std::uint16_t offset, std::uint8_t value) {
    // With a mask of bits 0-3, a control byte of F5h becomes 05h; data bytes pass whole.
    return offset == port::kControlRegister ? value & port::kControlPinMask : value;
}

}  // namespace

void ParallelPortDevice::write(std::uint16_t address, std::uint8_t value, const Site& site) {
    std::lock_guard guard(lock_);
    Port& port = mappedPort(address, site);
    const std::uint16_t offset = address - port.mapping->base;
    const std::uint8_t byte = registerByte(offset, value);
    if (!port.connection) {
        if (opening_ == Opening::AtStart || purpose_ == BusPurpose::Check) {
            // Closed at the program's end: a late write (a crash handler's
            // key-up) neither reopens the device nor pulses its lines.
            if (offset == port::kDataRegister) port.data = byte;
            return;
        }
        openPort(port, site);
    }
    // The byte is remembered only after the drive succeeds: if it raises, a read still returns the
    // last byte that was driven.
    port.connection->drive(offset, address, byte, site);
    (offset == port::kControlRegister ? port.control : port.data) = byte;
}

GuardedWrite ParallelPortDevice::guardedWrite(std::uint16_t address, std::uint8_t value, const Site& site) {
    std::lock_guard guard(lock_);
    Port& port = mappedPort(address, site);
    const std::uint16_t offset = address - port.mapping->base;
    // Starts as a trace-only record, which stands if there is no connection or the register drives
    // nothing. The masked byte must be in place before `guard` runs, because GpioLine derives the
    // lines to raise or drop from it.
    GuardedWrite write{GuardedWrite::Way::TraceOnly, address, value, registerByte(offset, value)};
    if (!port.connection && opening_ == Opening::AtFirstUse && purpose_ == BusPurpose::Keying) openPort(port, site);
    if (port.connection) port.connection->guard(offset, write);
    return write;
}

std::uint8_t ParallelPortDevice::read(std::uint16_t address) {
    std::lock_guard guard(lock_);
    // Uses the lookup that does not raise. Data and control return the remembered bytes, 0 before
    // any write; the status register and unmapped addresses give FFh.
    if (Port* port = portOf(address)) {
        const std::uint16_t offset = address - port->mapping->base;
        if (offset == port::kDataRegister) return port->data;
        if (offset == port::kControlRegister) return port->control;
    }
    return 0xFF;
}

void ParallelPortDevice::shutdown() noexcept {
    std::lock_guard guard(lock_);
    // Destroying a connection does the release work: GpioLine sets its line key-up before the
    // descriptor goes. The null left behind is what a late write tests for, and a second shutdown
    // finds nothing to do.
    for (auto& port : ports_) port.connection.reset();
}

}  // namespace lf::backend
