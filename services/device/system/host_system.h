// What the port devices and tone outputs reach of the machine: the system-call
// tables, and what was found out about it at start-up.
#pragma once

#include <string>
#include <vector>

#include "services/device/system/syscalls.h"

namespace lf::backend {

/// Everything buildBus needs from the system.
struct HostSystem {
    DeviceFiles* files = nullptr;
    PortIo* ports = nullptr;
    Privileges* privileges = nullptr;
    /// Virtual consoles to try for KIOCSOUND, in order.
    std::vector<std::string> consoles;
    /// An input device "PC Speaker" exists (pcspkr or snd-pcsp loaded):
    /// without it KIOCSOUND succeeds and nothing sounds.
    bool speakerDriver = false;
    /// Fork the guardian (guardian.h) before the privileges go.
    bool guardian = false;
};

/// The real system calls, the consoles this process may sound, and whether a
/// speaker driver is loaded.
HostSystem probeHostSystem();

}  // namespace lf::backend
