#include "services/device/port_devices/parallel_port.h"

#include <cerrno>
#include <cstring>

#include "services/device/port_address.h"

namespace lf::backend {

void parsePortMap(const std::string& text, const char* variable, const char* format, const Site& site,
                  const std::function<bool(std::uint16_t base, const std::string& device)>& take) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string entry =
            trimBlanks(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        const std::size_t colon = entry.find(':');
        std::uint16_t base = 0;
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

std::string portDeviceName(const PortMapping& port) {
    return port.device + " (port " + hexAddress(port.base) + ")";
}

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

ParallelPortDevice::ParallelPortDevice(std::vector<std::shared_ptr<const PortMapping>> ports, Opening opening,
                                       Naming naming)
    : opening_(opening), naming_(naming) {
    for (auto& mapping : ports) ports_.push_back(Port{std::move(mapping), nullptr, 0, 0});
}

void ParallelPortDevice::openAll(const Site& site) {
    std::lock_guard guard(lock_);
    for (auto& port : ports_) openPort(port, site);
}

bool ParallelPortDevice::handles(std::uint16_t address) const { return !port::isSystemPort(address); }

ParallelPortDevice::Port* ParallelPortDevice::portOf(std::uint16_t address) {
    for (auto& port : ports_) {
        if (address >= port.mapping->base && address - port.mapping->base < port::kParallelPortSpan) return &port;
    }
    return nullptr;
}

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
    port.connection = connect(*port.mapping, site);
}

void ParallelPortDevice::prepare(std::uint16_t address, const Site& site) {
    if (opening_ == Opening::AtStart) return;  // opened already, or closed for good
    std::lock_guard guard(lock_);
    Port& port = mappedPort(address, site);
    if (!port.connection) openPort(port, site);
}

namespace {

// What reaches the device for a byte written to the register `offset`.
std::uint8_t registerByte(std::uint16_t offset, std::uint8_t value) {
    return offset == port::kControlRegister ? value & port::kControlPinMask : value;
}

}  // namespace

void ParallelPortDevice::write(std::uint16_t address, std::uint8_t value, const Site& site) {
    std::lock_guard guard(lock_);
    Port& port = mappedPort(address, site);
    const std::uint16_t offset = address - port.mapping->base;
    const std::uint8_t byte = registerByte(offset, value);
    if (!port.connection) {
        if (opening_ == Opening::AtStart) {
            // Closed at the program's end: a late write (a crash handler's
            // key-up) neither reopens the device nor pulses its lines.
            if (offset == port::kDataRegister) port.data = byte;
            return;
        }
        openPort(port, site);
    }
    port.connection->drive(offset, address, byte, site);
    (offset == port::kControlRegister ? port.control : port.data) = byte;
}

GuardedWrite ParallelPortDevice::guardedWrite(std::uint16_t address, std::uint8_t value, const Site& site) {
    std::lock_guard guard(lock_);
    Port& port = mappedPort(address, site);
    const std::uint16_t offset = address - port.mapping->base;
    GuardedWrite write{GuardedWrite::Way::TraceOnly, address, value, registerByte(offset, value)};
    if (!port.connection && opening_ == Opening::AtFirstUse) openPort(port, site);
    if (port.connection) port.connection->guard(offset, write);
    return write;
}

std::uint8_t ParallelPortDevice::read(std::uint16_t address) {
    std::lock_guard guard(lock_);
    if (Port* port = portOf(address)) {
        const std::uint16_t offset = address - port->mapping->base;
        if (offset == port::kDataRegister) return port->data;
        if (offset == port::kControlRegister) return port->control;
    }
    return 0xFF;
}

void ParallelPortDevice::shutdown() noexcept {
    std::lock_guard guard(lock_);
    for (auto& port : ports_) port.connection.reset();
}

}  // namespace lf::backend
