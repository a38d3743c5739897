/*
 * Reaches parallel ports through ppdev device files, with one Port record for each mapped base. An
 * address is first resolved to its record, the device is opened and claimed if it is not yet, and
 * the byte then goes out as a data or control request. The record also remembers the last byte
 * written to each register, which is what reads answer from. The public methods that use the
 * records take lock_ and the private helpers expect it to be held, as the mutex is not recursive.
 */
#include "services/device/backends/ppdev.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <linux/ppdev.h>

#include <cerrno>
#include <cstring>

#include "services/device/backends/backends.h"

namespace lf::backend {

namespace {

constexpr int kForward = 0;  // PPDATADIR argument: the port drives D0-D7

std::vector<ParallelPortMapping> defaultMap() {
    return {{port::kLpt1, "/dev/parport0"}, {port::kLpt2, "/dev/parport1"}};
}

// The early return matters: with blank text both searches give npos, and there is no range to cut
// out.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Takes a positive errno, so callers negate the result they got. The step shows up only in the
// default case; the other messages name a remedy or cause instead.
[[noreturn]] void openFailed(const ParallelPortMapping& mapping, int error, const char* step, const Site& site) {
    const std::string device = mapping.device + " (port " + hexAddress(mapping.base) + ")";
    switch (error) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            raiseError(RunTimeError::DeviceUnavailable,
                       device + " is missing: modprobe ppdev, or map the port in LF_PARPORT", site);
        case EACCES:
        case EPERM:
            raiseError(RunTimeError::PermissionDenied,
                       device + ": no access; add the user to group lp, see ls -l " + mapping.device, site);
        case EBUSY:
            raiseError(RunTimeError::DeviceUnavailable,
                       device + " is busy: another program or the lp driver holds it", site);
        default:
            raiseError(RunTimeError::DeviceIoError, device + ": " + step + ": " + std::strerror(error), site);
    }
}

}  // namespace

// Blank text gives the defaults, but a lone comma does not: it makes an empty entry, which is
// refused, as is the one after a trailing comma. Duplicate bases are kept, and portOf() then finds
// the first.
std::vector<ParallelPortMapping> parseParallelPortMap(const std::string& text, const Site& site) {
    if (trim(text).empty()) return defaultMap();
    std::vector<ParallelPortMapping> map;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string entry = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        const std::size_t colon = entry.find(':');
        ParallelPortMapping mapping;
        // The order of the tests counts: the colon must exist before the entry is split at it, and
        // parseHexPort() must fill in the base before isSystemPort() looks at it. The split is at
        // the first colon, so a device name may contain more of them.
        if (colon == std::string::npos || !parseHexPort(trim(entry.substr(0, colon)), mapping.base) ||
            isSystemPort(mapping.base) || trim(entry.substr(colon + 1)).empty()) {
            raiseError(RunTimeError::DeviceUnavailable,
                       "LF_PARPORT entry \"" + entry + "\" is not BASE:DEVICE, e.g. 378:/dev/parport0", site);
        }
        mapping.device = trim(entry.substr(colon + 1));
        map.push_back(std::move(mapping));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return map;
}

// Opens nothing: each port starts unclaimed with both remembered bytes 0, so a missing device goes
// unnoticed until its port is used.
PpdevBackend::PpdevBackend(std::vector<ParallelPortMapping> ports, DeviceFiles& files) : files_(files) {
    for (auto& mapping : ports) ports_.push_back(Port{std::move(mapping), {}, false, 0, 0});
}

PpdevBackend::~PpdevBackend() { shutdown(); }

// Unmapped addresses are taken as well, so that mappedPort() can refuse them.
bool PpdevBackend::handles(std::uint16_t address) const { return !isSystemPort(address); }

// Comparing before subtracting keeps lower addresses out. For base 378h the range is 378h to 37Ah.
// The pointer refers to an element of ports_.
PpdevBackend::Port* PpdevBackend::portOf(std::uint16_t address) {
    for (auto& port : ports_) {
        if (address >= port.mapping.base && address - port.mapping.base < kParallelPortSpan) return &port;
    }
    return nullptr;
}

// Call with lock_ held and the port unclaimed. On failure it raises an error and leaves the port
// unclaimed, so the next prepare() or write() tries again from the start.
void PpdevBackend::open(Port& port, const Site& site) {
    const int fd = files_.open(port.mapping.device, O_RDWR);
    if (fd < 0) openFailed(port.mapping, -fd, "open", site);
    DeviceFile file(files_, fd);
    if (const int result = files_.ioctl(fd, PPCLAIM, nullptr); result < 0) openFailed(port.mapping, -result, "PPCLAIM", site);
    // The descriptor moves into the record only after the claim succeeded, so claimed implies an
    // open file.
    port.file = std::move(file);
    port.claimed = true;
    // A bidirectional port may have been left in input mode by its last
    // user; the ratio must be driven onto the lines.
    int direction = kForward;
    // The direction can be set only on a claimed port, hence the order. If it fails, the claim is
    // given back first, because openFailed() does not return.
    if (const int result = files_.ioctl(fd, PPDATADIR, &direction); result < 0) {
        release(port);
        openFailed(port.mapping, -result, "PPDATADIR", site);
    }
}

// Returns only the data or control register's port: with base 378h, 378h and 37Ah pass, while 379h
// is refused as the status register.
PpdevBackend::Port& PpdevBackend::mappedPort(std::uint16_t address, const Site& site) {
    Port* port = portOf(address);
    if (port == nullptr) {
        raiseError(RunTimeError::DeviceUnavailable,
                   "No parallel port at " + hexAddress(address) + " (LF_IO=ppdev): map it in LF_PARPORT", site);
    }
    if (address - port->mapping.base == kStatusRegister) {
        raiseError(RunTimeError::DeviceUnavailable,
                   hexAddress(address) + " is the read-only status register of " + port->mapping.device, site);
    }
    return *port;
}

// Brings a bad mapping or a busy device to light before the first byte is due. Once the port is
// claimed, a further call only checks the address.
void PpdevBackend::prepare(std::uint16_t address, const Site& site) {
    std::lock_guard guard(lock_);
    Port& port = mappedPort(address, site);
    if (!port.claimed) open(port, site);
}

void PpdevBackend::write(std::uint16_t address, std::uint8_t value, const Site& site) {
    std::lock_guard guard(lock_);
    Port* port = &mappedPort(address, site);
    const std::uint16_t offset = address - port->mapping.base;
    if (!port->claimed) open(*port, site);
    unsigned long request = PPWDATA;
    std::uint8_t byte = value;
    // The control register needs its own request and the pin mask: 25h for 37Ah becomes PPWCONTROL
    // with 05h, 25h for 378h becomes PPWDATA with 25h.
    if (offset == kControlRegister) {
        request = PPWCONTROL;
        byte = value & kControlPinMask;
    }
    // A failed request raises an error before the remembered byte is updated, so read() does not
    // report a value the driver refused.
    if (const int result = files_.ioctl(port->file.fd(), request, &byte); result < 0) {
        raiseError(RunTimeError::DeviceIoError,
                   port->mapping.device + ": cannot write " + hexAddress(address) + ": " + std::strerror(-result), site);
    }
    (offset == kControlRegister ? port->control : port->data) = byte;
}

// Never asks the device. A register not yet written answers 0, a control byte comes back masked,
// and the status register answers FFh like an unmapped address.
std::uint8_t PpdevBackend::read(std::uint16_t address) {
    std::lock_guard guard(lock_);
    // The programs read back only 21h and 61h; answer what was last written.
    if (Port* port = portOf(address)) {
        const std::uint16_t offset = address - port->mapping.base;
        if (offset == kDataRegister) return port->data;
        if (offset == kControlRegister) return port->control;
    }
    return 0xFF;
}

// Sends nothing and leaves the remembered bytes alone, but opens the port if needed, since the
// returned record carries a live descriptor. That descriptor still belongs to the port and is of
// no use after release().
GuardedWrite PpdevBackend::guardedWrite(std::uint16_t address, std::uint8_t value, const Site& site) {
    std::lock_guard guard(lock_);
    Port& port = mappedPort(address, site);
    if (!port.claimed) open(port, site);
    const bool control = address - port.mapping.base == kControlRegister;
    GuardedWrite write{GuardedWrite::Way::ParallelPort, address, value,
                       static_cast<std::uint8_t>(control ? value & kControlPinMask : value)};
    write.fd = port.file.fd();
    write.request = control ? PPWCONTROL : PPWDATA;
    return write;
}

void PpdevBackend::release(Port& port) noexcept {
    // PPRELEASE needs the open descriptor, so it comes before the file is reset. Its result is
    // dropped because this also runs on error and shutdown paths, where nothing could act on it.
    if (port.claimed) (void)files_.ioctl(port.file.fd(), PPRELEASE, nullptr);
    port.claimed = false;
    port.file.reset();
}

// May run twice, once by call and once from the destructor: the second pass finds no port claimed
// and sends no request. A write in between would open and claim its port again.
void PpdevBackend::shutdown() noexcept {
    std::lock_guard guard(lock_);
    // The lines keep their last values: the key-up byte the safety hook wrote.
    for (auto& port : ports_) release(port);
}

}  // namespace lf::backend
