// LF_IO=ppdev: the parallel ports through the kernel's ppdev driver
// (/dev/parportN), which needs no root, only membership of group lp.
#pragma once

#include <string>
#include <vector>

#include "services/device/port_devices/parallel_port.h"
#include "services/device/system/syscalls.h"

namespace lf::backend {

using ParallelPortMapping = PortMapping;

/// The LF_PARPORT text, e.g. "378:/dev/parport0,3BC:/dev/parport2"; an
/// empty text gives the defaults 378h -> /dev/parport0, 278h -> /dev/parport1.
/// A set text replaces the defaults. Malformed: "Device unavailable".
std::vector<ParallelPortMapping> parseParallelPortMap(const std::string& text, const Site& site = Site::current());

/// Each device is opened and claimed when its port is prepared or at its
/// first write, whichever comes first, and released and closed at shutdown
/// with its lines left as last written.
///
/// For a check, a port's device is looked at where it would be opened: it
/// must exist, be a ppdev device, and be free for the real user to open.
class PpdevBackend : public MappedPortDevice<ParallelPortMapping> {
public:
    PpdevBackend(std::vector<ParallelPortMapping> ports, DeviceFiles& files, BusPurpose purpose = BusPurpose::Keying);

private:
    std::unique_ptr<Connection> open(const ParallelPortMapping& port, const Site& site) override;
    void look(const ParallelPortMapping& port, const Site& site) override;

    DeviceFiles& files_;
};

}  // namespace lf::backend
