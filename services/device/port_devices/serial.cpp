#include "services/device/port_devices/serial.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

#include "services/device/port_address.h"

namespace lf::backend {

const char* const kSerialNotice = "Serial keying: the ratio is not output; set the PLL by hand, use the fixed mode";

namespace {

constexpr const char* kDefaultDevice = "/dev/ttyUSB0";
constexpr const char* kSubsystem = "tty";  // the kernel's class of serial devices
constexpr int kNoUart = 0;                 // sysfs type of a serial port without a UART (PORT_UNKNOWN)
constexpr int kBothLines = TIOCM_DTR | TIOCM_RTS;

int linesOf(const SerialLineMapping& mapping) {
    return (mapping.dtr ? TIOCM_DTR : 0) | (mapping.rts ? TIOCM_RTS : 0);
}

// The lines a control-register byte raises.
int wantedLines(std::uint8_t value) {
    return ((value & kDtrControlBit) ? TIOCM_DTR : 0) | ((value & kRtsControlBit) ? TIOCM_RTS : 0);
}

OpenAdvice advice(const PortMapping& port) {
    return {"plug in the adapter, or set LF_SERIAL", "dialout", "another program holds it; see fuser -v " + port.device};
}

[[noreturn]] void openFailed(const PortMapping& port, int error, const char* step, const Site& site) {
    const bool atOpen = std::strcmp(step, "open") == 0;
    // A ttyS name without a UART behind it fails its open with EIO.
    if (error == EIO && atOpen) error = ENODEV;
    if ((error == ENOTTY || error == EINVAL) && !atOpen) {
        raiseError(RunTimeError::DeviceUnavailable,
                   portDeviceName(port) + " has no modem lines: map a serial device in LF_SERIAL", site);
    }
    raiseOpenFailure(port, error, step, advice(port), site);
}

// An open serial device whose lines a control register drives. Closing it
// drops both lines first: the key-up byte has been written on every way
// out, so this does on purpose what hang-up-on-close would do anyway.
class SerialLines : public ParallelPortDevice::Connection {
public:
    SerialLines(DeviceFile file, std::string device, int selected)
        : file_(std::move(file)), device_(std::move(device)), selected_(selected) {}
    ~SerialLines() override {
        int both = kBothLines;
        (void)file_.ioctl(TIOCMBIC, &both);
    }
    SerialLines(const SerialLines&) = delete;
    SerialLines& operator=(const SerialLines&) = delete;

    void drive(std::uint16_t offset, std::uint16_t address, std::uint8_t value, const Site& site) override {
        if (offset != port::kControlRegister) return;  // no lines: said once at start-up
        const int wanted = wantedLines(value);
        // One call when all driven lines go the same way, as with the key bytes 5 and 0.
        const auto change = [&](unsigned long request, int bits, const char* verb) {
            if (bits == 0) return;
            if (const int result = file_.ioctl(request, &bits); result < 0) {
                raiseError(RunTimeError::DeviceIoError,
                           device_ + ": cannot " + verb + " the lines for " + hexAddress(address) + ": " +
                               std::strerror(-result) + "; was the adapter pulled out? dmesg tells",
                           site);
            }
        };
        change(TIOCMBIC, selected_ & ~wanted, "drop");
        change(TIOCMBIS, wanted & selected_, "raise");
    }

    void guard(std::uint16_t offset, GuardedWrite& write) const override {
        if (offset != port::kControlRegister) return;  // the data register drives no line
        const int wanted = wantedLines(write.deviceByte);
        write.way = GuardedWrite::Way::SerialLines;
        write.fd = file_.fd();
        write.dropLines = selected_ & ~wanted;
        write.raiseLines = selected_ & wanted;
    }

private:
    DeviceFile file_;
    std::string device_;
    int selected_;
};

}  // namespace

std::vector<SerialLineMapping> parseSerialLineMap(const std::string& text, const Site& site) {
    if (trimBlanks(text).empty()) return {{{port::kLpt1, kDefaultDevice}, true, true}};
    return parseMappings<SerialLineMapping>(
        text, "LF_SERIAL", "BASE:DEVICE[:dtr|:rts], e.g. 378:/dev/ttyUSB0", site,
        [](SerialLineMapping& mapping, std::string device) {
            // Only a known line name after the last colon picks a line.
            std::string rest = device;
            if (const auto line = cutLastField(rest); line == "dtr" || line == "rts") {
                mapping.dtr = line == "dtr";
                mapping.rts = line == "rts";
                device = rest;
            }
            mapping.device = trimBlanks(device);
            return true;
        });
}

SerialBackend::SerialBackend(std::vector<SerialLineMapping> lines, DeviceFiles& files, const Site& site,
                             BusPurpose purpose)
    : MappedPortDevice(std::move(lines), Opening::AtStart, {"serial line", "serial", "LF_SERIAL"}, purpose),
      files_(files) {
    // Opened now, not at the first key byte: a missing adapter or a busy
    // port is reported before the calibration, and the lines are down from
    // start-up on instead of wherever the last user left them.
    openAll(site);
}

void SerialBackend::look(const SerialLineMapping& port, const Site& site) {
    lookAtDevice(files_, port, advice(port),
                 [&](const DeviceLook& found) {
                     // What has no modem lines fails the start-up's first
                     // line request; a ttyS name without a UART, its open.
                     if (!found.characterDevice || (!found.subsystem.empty() && found.subsystem != kSubsystem))
                         openFailed(port, ENOTTY, "TIOCMBIC", site);
                     if (found.uartType == kNoUart) openFailed(port, EIO, "open", site);
                 },
                 site);
}

std::unique_ptr<ParallelPortDevice::Connection> SerialBackend::open(const SerialLineMapping& port,
                                                                    const Site& site) {
    // Non-blocking: no wait for carrier. The open itself raises DTR and RTS
    // on most drivers, so dropping them is the very first call.
    const int fd = files_.open(port.device, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) openFailed(port, -fd, "open", site);
    DeviceFile file(files_, fd);
    int both = kBothLines;
    if (const int result = file.ioctl(TIOCMBIC, &both); result < 0) openFailed(port, -result, "TIOCMBIC", site);
    // No second keyer on the same lines; a port another program holds this
    // way refused the open with EBUSY above.
    if (const int result = file.ioctl(TIOCEXCL, nullptr); result < 0) openFailed(port, -result, "TIOCEXCL", site);
    // Hang-up on close: should the process die, even by SIGKILL, the kernel
    // drops the lines when it closes the descriptor.
    termios settings{};
    if (const int result = file.ioctl(TCGETS, &settings); result < 0) openFailed(port, -result, "TCGETS", site);
    if ((settings.c_cflag & HUPCL) == 0) {
        settings.c_cflag |= HUPCL;
        if (const int result = file.ioctl(TCSETS, &settings); result < 0) openFailed(port, -result, "TCSETS", site);
        // Some drivers restate the lines when the settings change.
        if (const int result = file.ioctl(TIOCMBIC, &both); result < 0) openFailed(port, -result, "TIOCMBIC", site);
    }
    return std::make_unique<SerialLines>(std::move(file), port.device, linesOf(port));
}

}  // namespace lf::backend
