// LF_IO=ppdev: the parallel ports through the kernel's ppdev driver
// (/dev/parportN), which needs no root, only membership of group lp.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "services/device/backends/syscalls.h"
#include "services/device/ports.h"

namespace lf::backend {

/// A port base as the programs address it, and the device that serves it.
struct ParallelPortMapping {
    std::uint16_t base = 0;
    std::string device;
};

/// The LF_PARPORT text, e.g. "378:/dev/parport0,3BC:/dev/parport2"; an
/// empty text gives the defaults 378h -> /dev/parport0, 278h -> /dev/parport1.
/// A set text replaces the defaults. Malformed: "Device unavailable".
std::vector<ParallelPortMapping> parseParallelPortMap(const std::string& text, const Site& site = Site::current());

/// Takes every address outside the system ports: the data and control
/// registers of the mapped ports reach the hardware, anything else is
/// refused, so a mistyped address stops the program instead of being lost.
/// Each device is opened and claimed when its port is prepared or at its
/// first write, whichever comes first, and released and closed at shutdown with its lines left as last written.
class PpdevBackend : public PortDevice {
public:
    PpdevBackend(std::vector<ParallelPortMapping> ports, DeviceFiles& files);
    ~PpdevBackend() override;

    bool handles(std::uint16_t address) const override;
    void write(std::uint16_t address, std::uint8_t value, const Site& site) override;
    std::uint8_t read(std::uint16_t address) override;
    void prepare(std::uint16_t address, const Site& site) override;
    void shutdown() noexcept override;
    GuardedWrite guardedWrite(std::uint16_t address, std::uint8_t value, const Site& site) override;

private:
    struct Port {
        ParallelPortMapping mapping;
        DeviceFile file;
        bool claimed = false;
        std::uint8_t data = 0;
        std::uint8_t control = 0;
    };

    Port* portOf(std::uint16_t address);
    Port& mappedPort(std::uint16_t address, const Site& site);
    void open(Port& port, const Site& site);
    void release(Port& port) noexcept;

    DeviceFiles& files_;
    std::mutex lock_;
    std::vector<Port> ports_;
};

}  // namespace lf::backend
