// LF_IO=ioport: x86 port output with ioperm/outb, which needs root or
// CAP_SYS_RAWIO at start-up. Only ports on
// an allow-list are ever opened, so a mistyped address cannot reach the
// keyboard controller or the interrupt controller.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "services/device/ports.h"
#include "services/device/system/syscalls.h"

namespace lf::backend {

/// The LF_IOPORTS text, e.g. "378,278" (the default for an empty text):
/// parallel-port bases in hexadecimal. A base below 100h (the mainboard's
/// own devices) or a malformed entry: "Device unavailable".
std::vector<std::uint16_t> parsePortAllowList(const std::string& text, const Site& site = Site::current());

/// Takes every address outside the system ports. ioperm is asked at
/// construction for exactly base..base+2 of each allowed port; a write
/// inside those ranges goes out (control registers with bits 0-3 only), any
/// other address is refused and reaches no hardware.
class IoPortBackend : public PortDevice {
public:
    IoPortBackend(std::vector<std::uint16_t> bases, PortIo& io, const Site& site = Site::current());

    bool handles(std::uint16_t address) const override;
    void write(std::uint16_t address, std::uint8_t value, const Site& site) override;
    std::uint8_t read(std::uint16_t address) override;
    /// The address must be on the allow-list (the grant was made at start).
    void prepare(std::uint16_t address, const Site& site) override;
    GuardedWrite guardedWrite(std::uint16_t address, std::uint8_t value, const Site& site) override;
    /// "ports 378h-37Ah" for each allowed base `used` falls in.
    std::string describe(const std::vector<std::uint16_t>& used) const override;

private:
    const std::uint16_t* baseOf(std::uint16_t address) const;

    PortIo& io_;
    std::vector<std::uint16_t> bases_;
    std::mutex lock_;
};

}  // namespace lf::backend
