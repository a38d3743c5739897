#include "services/device/backends/serial.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "services/device/backends/backends.h"

namespace lf::backend {

const char* const kSerialNotice = "Serial keying: the ratio is not output; set the PLL by hand, use the fixed mode";

namespace {

constexpr const char* kDefaultDevice = "/dev/ttyUSB0";

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int linesOf(const SerialLineMapping& mapping) {
    return (mapping.dtr ? TIOCM_DTR : 0) | (mapping.rts ? TIOCM_RTS : 0);
}

[[noreturn]] void openFailed(const SerialLineMapping& mapping, int error, const char* step, const Site& site) {
    const std::string device = mapping.device + " (port " + hexAddress(mapping.base) + ")";
    const bool atOpen = std::strcmp(step, "open") == 0;
    switch (error) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            raiseError(RunTimeError::DeviceUnavailable,
                       device + " is missing: plug in the adapter, or set LF_SERIAL", site);
        case EIO:
            // A ttyS name without a UART behind it fails its open this way.
            if (atOpen) {
                raiseError(RunTimeError::DeviceUnavailable,
                           device + " is missing: plug in the adapter, or set LF_SERIAL", site);
            }
            break;
        case EACCES:
        case EPERM:
            raiseError(RunTimeError::PermissionDenied,
                       device + ": no access; add the user to group dialout, see ls -l " + mapping.device, site);
        case EBUSY:
            raiseError(RunTimeError::DeviceUnavailable,
                       device + " is busy: another program holds it; see fuser -v " + mapping.device, site);
        case ENOTTY:
        case EINVAL:
            if (!atOpen) {
                raiseError(RunTimeError::DeviceUnavailable,
                           device + " has no modem lines: map a serial device in LF_SERIAL", site);
            }
            break;
        default:
            break;
    }
    raiseError(RunTimeError::DeviceIoError, device + ": " + step + ": " + std::strerror(error), site);
}

}  // namespace

std::vector<SerialLineMapping> parseSerialLineMap(const std::string& text, const Site& site) {
    if (trim(text).empty()) return {{port::kLpt1, kDefaultDevice, true, true}};
    std::vector<SerialLineMapping> map;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string entry = trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        const std::size_t colon = entry.find(':');
        SerialLineMapping mapping;
        std::string device = colon == std::string::npos ? std::string() : trim(entry.substr(colon + 1));
        // Device names may hold colons themselves (/dev/serial/by-path/...):
        // only a known line name after the last one picks a line.
        if (const std::size_t last = device.rfind(':'); last != std::string::npos) {
            const std::string line = lower(trim(device.substr(last + 1)));
            if (line == "dtr" || line == "rts") {
                mapping.dtr = line == "dtr";
                mapping.rts = line == "rts";
                device = trim(device.substr(0, last));
            }
        }
        if (colon == std::string::npos || !parseHexPort(trim(entry.substr(0, colon)), mapping.base) ||
            isSystemPort(mapping.base) || device.empty()) {
            raiseError(RunTimeError::DeviceUnavailable,
                       "LF_SERIAL entry \"" + entry + "\" is not BASE:DEVICE[:dtr|:rts], e.g. 378:/dev/ttyUSB0", site);
        }
        mapping.device = device;
        map.push_back(std::move(mapping));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return map;
}

SerialBackend::SerialBackend(std::vector<SerialLineMapping> lines, DeviceFiles& files, const Site& site)
    : files_(files) {
    for (auto& mapping : lines) lines_.push_back(Line{std::move(mapping), {}, 0, 0});
    // Opened now, not at the first key byte: a missing adapter or a busy
    // port is reported before the calibration, and the lines are down from
    // start-up on instead of wherever the last user left them.
    for (auto& line : lines_) open(line, site);
}

SerialBackend::~SerialBackend() { shutdown(); }

void SerialBackend::open(Line& line, const Site& site) {
    // Non-blocking: no wait for carrier. The open itself raises DTR and RTS
    // on most drivers, so dropping them is the very first call.
    const int fd = files_.open(line.mapping.device, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) openFailed(line.mapping, -fd, "open", site);
    DeviceFile file(files_, fd);
    int both = TIOCM_DTR | TIOCM_RTS;
    if (const int result = files_.ioctl(fd, TIOCMBIC, &both); result < 0) openFailed(line.mapping, -result, "TIOCMBIC", site);
    // No second keyer on the same lines; a port another program holds this
    // way refused the open with EBUSY above.
    if (const int result = files_.ioctl(fd, TIOCEXCL, nullptr); result < 0) openFailed(line.mapping, -result, "TIOCEXCL", site);
    // Hang-up on close: should the process die, even by SIGKILL, the kernel
    // drops the lines when it closes the descriptor.
    termios settings{};
    if (const int result = files_.ioctl(fd, TCGETS, &settings); result < 0) openFailed(line.mapping, -result, "TCGETS", site);
    if ((settings.c_cflag & HUPCL) == 0) {
        settings.c_cflag |= HUPCL;
        if (const int result = files_.ioctl(fd, TCSETS, &settings); result < 0)
            openFailed(line.mapping, -result, "TCSETS", site);
        // Some drivers restate the lines when the settings change.
        if (const int result = files_.ioctl(fd, TIOCMBIC, &both); result < 0)
            openFailed(line.mapping, -result, "TIOCMBIC", site);
    }
    line.file = std::move(file);
}

bool SerialBackend::handles(std::uint16_t address) const { return !isSystemPort(address); }

SerialBackend::Line* SerialBackend::lineOf(std::uint16_t address) {
    for (auto& line : lines_) {
        if (address >= line.mapping.base && address - line.mapping.base < kParallelPortSpan) return &line;
    }
    return nullptr;
}

void SerialBackend::write(std::uint16_t address, std::uint8_t value, const Site& site) {
    std::lock_guard guard(lock_);
    Line* line = lineOf(address);
    if (line == nullptr) {
        raiseError(RunTimeError::DeviceUnavailable,
                   "No serial line at " + hexAddress(address) + " (LF_IO=serial): map it in LF_SERIAL", site);
    }
    const std::uint16_t offset = address - line->mapping.base;
    if (offset == kStatusRegister) {
        raiseError(RunTimeError::DeviceUnavailable,
                   hexAddress(address) + " is the read-only status register of " + line->mapping.device, site);
    }
    if (offset == kDataRegister) {
        line->data = value;  // no lines: said once at start-up
        return;
    }
    // Closed at the program's end, with the lines down: a late write (a
    // crash handler's key-up) neither reopens the port nor pulses it.
    if (!line->file.isOpen()) return;
    const int selected = linesOf(line->mapping);
    const int wanted = ((value & kDtrControlBit) ? TIOCM_DTR : 0) | ((value & kRtsControlBit) ? TIOCM_RTS : 0);
    const int fd = line->file.fd();
    // One call when all driven lines go the same way, as with the key bytes 5 and 0.
    const auto change = [&](unsigned long request, int bits, const char* verb) {
        if (bits == 0) return;
        if (const int result = files_.ioctl(fd, request, &bits); result < 0) {
            raiseError(RunTimeError::DeviceIoError,
                       line->mapping.device + ": cannot " + verb + " the lines for " + hexAddress(address) + ": " +
                           std::strerror(-result),
                       site);
        }
    };
    change(TIOCMBIC, selected & ~wanted, "drop");
    change(TIOCMBIS, wanted & selected, "raise");
    line->control = value & kControlPinMask;
}

GuardedWrite SerialBackend::guardedWrite(std::uint16_t address, std::uint8_t value, const Site&) {
    std::lock_guard guard(lock_);
    Line* line = lineOf(address);
    GuardedWrite write{GuardedWrite::Way::TraceOnly, address, value, value};
    // The data register drives no line; a closed device dropped its lines.
    if (line == nullptr || address - line->mapping.base != kControlRegister || !line->file.isOpen()) return write;
    const int selected = linesOf(line->mapping);
    const int wanted = ((value & kDtrControlBit) ? TIOCM_DTR : 0) | ((value & kRtsControlBit) ? TIOCM_RTS : 0);
    write.way = GuardedWrite::Way::SerialLines;
    write.fd = line->file.fd();
    write.dropLines = selected & ~wanted;
    write.raiseLines = selected & wanted;
    write.deviceByte = value & kControlPinMask;
    return write;
}

std::uint8_t SerialBackend::read(std::uint16_t address) {
    std::lock_guard guard(lock_);
    if (Line* line = lineOf(address)) {
        const std::uint16_t offset = address - line->mapping.base;
        if (offset == kDataRegister) return line->data;
        if (offset == kControlRegister) return line->control;
    }
    return 0xFF;
}

void SerialBackend::shutdown() noexcept {
    std::lock_guard guard(lock_);
    // The key-up byte has been written on every way out; dropping both lines
    // here does on purpose what hang-up-on-close would do anyway.
    for (auto& line : lines_) {
        if (!line.file.isOpen()) continue;
        int both = TIOCM_DTR | TIOCM_RTS;
        (void)files_.ioctl(line.file.fd(), TIOCMBIC, &both);
        line.file.reset();
    }
}

}  // namespace lf::backend
