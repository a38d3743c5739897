// LF_IO=serial: a parallel port's control register drives the DTR and RTS
// lines of a serial device, for stations that have a serial port or a
// USB-serial adapter but no parallel port. The data register has no lines
// here: the division ratio reaches nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "services/device/backends/syscalls.h"
#include "services/device/ports.h"

namespace lf::backend {

/// Control bits that drive the lines: STROBE (bit 0) drives DTR, INIT
/// (bit 2) drives RTS, so the key bytes 5 and 0 raise and drop both.
constexpr std::uint8_t kDtrControlBit = 0x01;
constexpr std::uint8_t kRtsControlBit = 0x04;

/// A port base as the programs address it, the serial device whose lines
/// its control register drives, and which of the two lines it may drive.
struct SerialLineMapping {
    std::uint16_t base = 0;
    std::string device;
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

/// Takes every address outside the system ports. Each device is opened at
/// construction, before the privileges go, with its lines brought down at
/// once; a control-register write then raises and drops the mapped lines,
/// a data-register write reaches nothing, any other address is refused. At
/// shutdown the lines are dropped and the device closed; hang-up-on-close
/// drops them too should the process die without a shutdown.
class SerialBackend : public PortDevice {
public:
    SerialBackend(std::vector<SerialLineMapping> lines, DeviceFiles& files, const Site& site = Site::current());
    ~SerialBackend() override;

    bool handles(std::uint16_t address) const override;
    void write(std::uint16_t address, std::uint8_t value, const Site& site) override;
    std::uint8_t read(std::uint16_t address) override;
    void shutdown() noexcept override;
    GuardedWrite guardedWrite(std::uint16_t address, std::uint8_t value, const Site& site) override;

private:
    struct Line {
        SerialLineMapping mapping;
        DeviceFile file;
        std::uint8_t data = 0;
        std::uint8_t control = 0;
    };

    Line* lineOf(std::uint16_t address);
    void open(Line& line, const Site& site);

    DeviceFiles& files_;
    std::mutex lock_;
    std::vector<Line> lines_;
};

}  // namespace lf::backend
