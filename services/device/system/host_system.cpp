/*
 * Gathers in one HostSystem the shared system-call tables, the consoles worth trying for a tone
 * and whether the kernel lists a speaker input device; no console is tried here, so a listed one
 * may still refuse.
 */
#include "services/device/system/host_system.h"

#include <unistd.h>

#include <cctype>
#include <fstream>

namespace lf::backend {

namespace {

constexpr const char* kInputDevices = "/proc/bus/input/devices";
constexpr const char* kSpeakerInputName = "PC Speaker";

}  // namespace

HostSystem probeHostSystem() {
    HostSystem system;
    system.files = &systemDeviceFiles();
    system.ports = &systemPortIo();
    system.privileges = &systemPrivileges();
    system.guardian = true;
    // Our own terminal first: KIOCSOUND on the controlling virtual console
    // needs no privilege; the others need root (CAP_SYS_TTY_CONFIG).
    if (const char* name = ::ttyname(STDIN_FILENO)) {
        const std::string terminal = name;
        // "/dev/tty" is 8 characters long, so a digit must follow at index 8: "/dev/tty3" passes,
        // "/dev/ttyS0" and "/dev/pts/0" do not.
        if (terminal.rfind("/dev/tty", 0) == 0 && terminal.size() > 8 && std::isdigit(static_cast<unsigned char>(terminal[8])))
            system.consoles.push_back(terminal);
    }
    system.consoles.push_back("/dev/tty0");
    system.consoles.push_back("/dev/console");
    std::ifstream devices(kInputDevices);
    std::string line;
    // If the list cannot be opened, the loop never runs and speakerDriver stays false.
    while (std::getline(devices, line)) {
        if (line.find(kSpeakerInputName) != std::string::npos) system.speakerDriver = true;
    }
    return system;
}

}  // namespace lf::backend
