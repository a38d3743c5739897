// LF_IO=gpio: a parallel port's control register drives a GPIO line, for
// single-board stations, through the kernel's GPIO character device
// (/dev/gpiochipN, line requests of its second version). The data register
// has no lines here: the division ratio reaches nothing, so the PLL is a
// fixed-ratio one or set by hand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "services/device/port_devices/parallel_port.h"
#include "services/device/system/syscalls.h"

namespace lf::backend {

/// The control bit that keys: STROBE (bit 0), which the key bytes 5 and 0
/// (and 0Dh and 08h) set and clear.
constexpr std::uint8_t kGpioKeyControlBit = 0x01;

/// A port base, the chip (a path, a gpiochipN name or the chip's label) and
/// the line its key bit drives, and whether key-down is the low level.
struct GpioLineMapping : PortMapping {
    unsigned line = 0;
    bool activeLow = false;
};

/// The LF_GPIO text, e.g. "378:gpiochip0:17" or "378:pinctrl-bcm2711:17:low";
/// entries separated by commas. There is no default: a line is the board's,
/// and keying the wrong one may harm what hangs on it. Empty or malformed:
/// "Device unavailable".
std::vector<GpioLineMapping> parseGpioLineMap(const std::string& text, const Site& site = Site::current());

/// The line printed once under the banner while this backend keys.
extern const char* const kGpioNotice;

/// Each line is requested as an output at its key-up level at construction,
/// before the privileges go, with the user's rights. A control-register
/// write sets the line from the key bit, a data-register write reaches
/// nothing. At shutdown the line is set key-up and released: from then on
/// the board's pull holds it.
///
/// For a check, each line is looked at instead: the chip must be there, a
/// GPIO chip the real user may open, with the line, and the line free. The
/// chip is opened to ask it (which moves no line); the line is not
/// requested.
class GpioBackend : public MappedPortDevice<GpioLineMapping> {
public:
    GpioBackend(std::vector<GpioLineMapping> lines, DeviceFiles& files, const Site& site = Site::current(),
                BusPurpose purpose = BusPurpose::Keying);

private:
    std::unique_ptr<Connection> open(const GpioLineMapping& port, const Site& site) override;
    void look(const GpioLineMapping& port, const Site& site) override;
    /// The chip of `port`, open, with the line on it; `path` its name.
    DeviceFile chipWithLine(const GpioLineMapping& port, std::string& path, const Site& site);

    DeviceFiles& files_;
};

}  // namespace lf::backend
