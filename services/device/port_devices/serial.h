// LF_IO=serial: a parallel port's control register drives the DTR and RTS
// lines of a serial device, for stations that have a serial port or a
// USB-serial adapter but no parallel port. The data register has no lines
// here: the division ratio reaches nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "services/device/port_devices/parallel_port.h"
#include "services/device/system/syscalls.h"

namespace lf::backend {

/// Control bits that drive the lines: STROBE (bit 0) drives DTR, INIT
/// (bit 2) drives RTS, so the key bytes 5 and 0 raise and drop both.
constexpr std::uint8_t kDtrControlBit = 0x01;
constexpr std::uint8_t kRtsControlBit = 0x04;

/// A port base as the programs address it, the serial device whose lines
/// its control register drives, and which of the two lines it may drive.
struct SerialLineMapping : PortMapping {
    bool dtr = true;
    bool rts = true;
};

/// The LF_SERIAL text, e.g. "378:/dev/ttyUSB0" or "378:/dev/ttyS0:rts";
/// entries separated by commas, a last ":dtr" or ":rts" picks one line. An
/// empty text gives the default 378h -> /dev/ttyUSB0 with both lines.
/// Malformed: "Device unavailable".
std::vector<SerialLineMapping> parseSerialLineMap(const std::string& text, const Site& site = Site::current());

/// The line printed once under the banner while this backend keys.
extern const char* const kSerialNotice;

/// Each device is opened at construction, before the privileges go, with
/// its lines brought down at once; a control-register write then raises and
/// drops the mapped lines, a data-register write reaches nothing. At
/// shutdown the lines are dropped and the device closed; hang-up-on-close
/// drops them too should the process die without a shutdown.
///
/// For a check, each device is looked at instead: it must exist, be a tty,
/// and be free for the real user to open; it is never opened, since the
/// open itself raises DTR and RTS.
class SerialBackend : public MappedPortDevice<SerialLineMapping> {
public:
    SerialBackend(std::vector<SerialLineMapping> lines, DeviceFiles& files, const Site& site = Site::current(),
                  BusPurpose purpose = BusPurpose::Keying);

private:
    std::unique_ptr<Connection> open(const SerialLineMapping& port, const Site& site) override;
    void look(const SerialLineMapping& port, const Site& site) override;

    DeviceFiles& files_;
};

}  // namespace lf::backend
