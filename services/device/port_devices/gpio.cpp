#include "services/device/port_devices/gpio.h"

#include <fcntl.h>
#include <linux/gpio.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "services/device/port_address.h"

namespace lf::backend {

const char* const kGpioNotice = "GPIO keying: the ratio is not output; set the PLL by hand, use the fixed mode";

namespace {

constexpr const char* kFormat = "BASE:CHIP:LINE[:low], e.g. 378:gpiochip0:17";
constexpr const char* kConsumer = "lfbeacon";  // what gpioinfo shows as the line's user
// A chip named by its label is looked for among these.
constexpr int kChipsScanned = 64;

// A line number, up to four digits (chips have at most a few hundred).
bool decimal(const std::string& text, unsigned& value) {
    if (text.empty() || text.size() > 4) return false;
    value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// "gpiochip3" names /dev/gpiochip3, a path names itself; anything else is a
// label (empty: look the label up).
std::string chipPath(const std::string& chip) {
    if (chip.starts_with("/")) return chip;
    unsigned number = 0;
    if (chip.starts_with("gpiochip") && decimal(chip.substr(8), number)) return "/dev/" + chip;
    return {};
}

OpenAdvice advice(const GpioLineMapping& port, const std::string& path, const std::string& holder = {}) {
    return {"load the chip's driver, or name another chip in LF_GPIO (gpiodetect lists them)", "gpio",
            "line " + std::to_string(port.line) + " is held by " +
                (holder == kConsumer ? std::string("a running beacon") : holder.empty() ? "another program" : holder) +
                "; see gpioinfo " + path};
}

// The line's user as the chip names it ("" when unused or not told): what
// gpioinfo shows.
std::string holderOf(const DeviceFile& chip, unsigned line, bool& used) {
    gpio_v2_line_info info{};
    info.offset = line;
    used = false;
    if (chip.ioctl(GPIO_V2_GET_LINEINFO_IOCTL, &info) < 0) return {};
    used = (info.flags & GPIO_V2_LINE_FLAG_USED) != 0;
    return std::string(info.consumer, strnlen(info.consumer, sizeof info.consumer));
}

// The mapping as the messages name it: the chip's path once known.
PortMapping named(const GpioLineMapping& port, const std::string& path) { return {port.base, path}; }

[[noreturn]] void openFailed(const GpioLineMapping& port, const std::string& path, int error, const char* step,
                             const Site& site) {
    const PortMapping chip = named(port, path);
    if (error == ENOTTY && std::strcmp(step, "GPIO_GET_CHIPINFO_IOCTL") == 0) {
        raiseError(RunTimeError::DeviceUnavailable,
                   portDeviceName(chip) + " is no GPIO chip: name a gpiochipN or a chip's label in LF_GPIO", site);
    }
    if (error == ENOTTY) {
        raiseError(RunTimeError::DeviceUnavailable,
                   portDeviceName(chip) + ": the kernel has no GPIO line requests of version 2 (Linux 5.10 or later)",
                   site);
    }
    raiseOpenFailure(chip, error, step, advice(port, path), site);
}

// The chip of `port`, open, and what it says of itself; a label is looked
// for among /dev/gpiochip0.. (numbers may change between boots, labels not).
DeviceFile openChip(DeviceFiles& files, const GpioLineMapping& port, std::string& path, gpiochip_info& info,
                    const Site& site) {
    path = chipPath(port.device);
    if (!path.empty()) {
        const int fd = files.open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) openFailed(port, path, -fd, "open", site);
        DeviceFile chip(files, fd);
        if (const int result = chip.ioctl(GPIO_GET_CHIPINFO_IOCTL, &info); result < 0)
            openFailed(port, path, -result, "GPIO_GET_CHIPINFO_IOCTL", site);
        return chip;
    }
    int refused = 0;
    std::string refusedPath;
    for (int number = 0; number < kChipsScanned; ++number) {
        const std::string candidate = "/dev/gpiochip" + std::to_string(number);
        const int fd = files.open(candidate, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            // A chip this user may not open may be the one: said if none is.
            if ((fd == -EACCES || fd == -EPERM) && refused == 0) refused = -fd, refusedPath = candidate;
            continue;
        }
        DeviceFile chip(files, fd);
        gpiochip_info found{};
        if (chip.ioctl(GPIO_GET_CHIPINFO_IOCTL, &found) == 0 &&
            std::strncmp(found.label, port.device.c_str(), sizeof found.label) == 0) {
            path = candidate;
            info = found;
            return chip;
        }
    }
    if (refused != 0) openFailed(port, refusedPath, refused, "open", site);
    raiseError(RunTimeError::DeviceUnavailable,
               "No GPIO chip labelled " + port.device + " (port " + hexAddress(port.base) +
                   "): gpiodetect lists the chips; name one in LF_GPIO",
               site);
}

// The line's level for a control byte: active for key-down.
bool keyed(std::uint8_t control) { return (control & kGpioKeyControlBit) != 0; }

// A requested output line. Releasing it sets it key-up first; then the
// kernel lets go of it and the board's pull decides its level.
class GpioLine : public ParallelPortDevice::Connection {
public:
    GpioLine(DeviceFile line, std::string name) : line_(std::move(line)), name_(std::move(name)) {}
    ~GpioLine() override { (void)set(false); }
    GpioLine(const GpioLine&) = delete;
    GpioLine& operator=(const GpioLine&) = delete;

    void drive(std::uint16_t offset, std::uint16_t address, std::uint8_t value, const Site& site) override {
        if (offset != port::kControlRegister) return;  // no lines: said once at start-up
        if (const int result = set(keyed(value)); result < 0) {
            raiseError(RunTimeError::DeviceIoError,
                       name_ + ": cannot set the line for " + hexAddress(address) + ": " + std::strerror(-result) +
                           "; the chip or its driver went away: dmesg tells",
                       site);
        }
    }

    void guard(std::uint16_t offset, GuardedWrite& write) const override {
        if (offset != port::kControlRegister) return;  // the data register drives no line
        write.way = GuardedWrite::Way::GpioLines;
        write.fd = line_.fd();
        // Line 0 of the request, at its active (key-down) level or not.
        write.raiseLines = keyed(write.deviceByte) ? 1 : 0;
        write.dropLines = keyed(write.deviceByte) ? 0 : 1;
    }

private:
    int set(bool active) const {
        gpio_v2_line_values values{};
        values.bits = active ? 1 : 0;
        values.mask = 1;
        return line_.ioctl(GPIO_V2_LINE_SET_VALUES_IOCTL, &values);
    }

    DeviceFile line_;
    std::string name_;
};

}  // namespace

std::vector<GpioLineMapping> parseGpioLineMap(const std::string& text, const Site& site) {
    if (trimBlanks(text).empty()) {
        raiseError(RunTimeError::DeviceUnavailable,
                   std::string("LF_IO=gpio needs LF_GPIO, the line that keys: ") + kFormat, site);
    }
    return parseMappings<GpioLineMapping>(text, "LF_GPIO", kFormat, site, [](GpioLineMapping& mapping, std::string chip) {
        // CHIP:LINE, then an optional level; a path may hold colons itself.
        auto field = cutLastField(chip);
        if (field == "low" || field == "high") {
            mapping.activeLow = field == "low";
            field = cutLastField(chip);
        }
        if (!field || !decimal(*field, mapping.line)) return false;
        mapping.device = chip;
        return true;
    });
}

GpioBackend::GpioBackend(std::vector<GpioLineMapping> lines, DeviceFiles& files, const Site& site,
                         BusPurpose purpose)
    : MappedPortDevice(std::move(lines), Opening::AtStart, {"GPIO line", "gpio", "LF_GPIO"}, purpose),
      files_(files) {
    // Requested now, not at the first key byte: a missing chip or a line in
    // use is reported before the calibration, and the line is key-up from
    // start-up on.
    openAll(site);
}

DeviceFile GpioBackend::chipWithLine(const GpioLineMapping& port, std::string& path, const Site& site) {
    gpiochip_info info{};
    DeviceFile chip = openChip(files_, port, path, info, site);
    if (port.line >= info.lines) {
        raiseError(RunTimeError::DeviceUnavailable,
                   portDeviceName(named(port, path)) + " has no line " + std::to_string(port.line) + " (lines 0-" +
                       std::to_string(info.lines == 0 ? 0 : info.lines - 1) + "): see gpioinfo " + path,
                   site);
    }
    return chip;
}

void GpioBackend::look(const GpioLineMapping& port, const Site& site) {
    if (const std::string path = chipPath(port.device); !path.empty()) {
        // Missing, forbidden or of another class, as the open would find it.
        lookAtDevice(files_, named(port, path), advice(port, path),
                     [&](const DeviceLook& found) {
                         if (!found.characterDevice || (!found.subsystem.empty() && found.subsystem != "gpio"))
                             openFailed(port, path, ENOTTY, "GPIO_GET_CHIPINFO_IOCTL", site);
                     },
                     site);
    }
    std::string path;
    const DeviceFile chip = chipWithLine(port, path, site);
    // The line's own state, as gpioinfo shows it: a request would be busy.
    bool used = false;
    const std::string holder = holderOf(chip, port.line, used);
    if (used) raiseOpenFailure(named(port, path), EBUSY, "GPIO_V2_GET_LINEINFO_IOCTL", advice(port, path, holder), site);
}

std::unique_ptr<ParallelPortDevice::Connection> GpioBackend::open(const GpioLineMapping& port, const Site& site) {
    std::string path;
    const DeviceFile chip = chipWithLine(port, path, site);
    // An output from the request on, at its key-up level: no pulse between
    // the request and a first write. The kernel inverts an active-low line.
    gpio_v2_line_request request{};
    request.offsets[0] = port.line;
    std::strncpy(request.consumer, kConsumer, sizeof request.consumer - 1);
    request.num_lines = 1;
    request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT | (port.activeLow ? GPIO_V2_LINE_FLAG_ACTIVE_LOW : 0);
    request.config.num_attrs = 1;
    request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    request.config.attrs[0].attr.values = 0;
    request.config.attrs[0].mask = 1;
    if (const int result = chip.ioctl(GPIO_V2_GET_LINE_IOCTL, &request); result == -EBUSY) {
        bool used = false;
        const std::string holder = holderOf(chip, port.line, used);
        raiseOpenFailure(named(port, path), EBUSY, "GPIO_V2_GET_LINE_IOCTL", advice(port, path, holder), site);
    } else if (result < 0) {
        openFailed(port, path, -result, "GPIO_V2_GET_LINE_IOCTL", site);
    }
    // The request is a descriptor of its own; the chip's closes here.
    return std::make_unique<GpioLine>(DeviceFile(files_, request.fd),
                                      path + " line " + std::to_string(port.line));
}

}  // namespace lf::backend
