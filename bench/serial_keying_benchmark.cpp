// Cost of one key byte on the serial lines (LF_IO=serial), side by side in
// one run with its floor, a bare TIOCMBIS/TIOCMBIC ioctl on the same device,
// and with the simulated PC's port write that the keying benchmark runs on.
// A key byte's cost lengthens the element it starts: the delay runs after
// the write has returned.
//
// Usage: serial_keying_benchmark [DEVICE [WRITES]]
//   DEVICE  a serial device to measure; its DTR and RTS toggle WRITES times,
//           so no transmitter may be attached. Without it a pseudo-terminal
//           stands in: it has no modem lines and refuses the line requests
//           (ENOTTY), which then measures the system call and the tty layer
//           but no serial driver and no USB round trip.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/stats.h"
#include "services/device/port_devices/serial.h"
#include "services/device/ports.h"
#include "services/device/sim.h"

using namespace lf;
using namespace lf::backend;
using lf::bench::mean;
using lf::bench::percentile;

namespace {

constexpr std::uint16_t kControl = port::kLpt1Control;

// The kernel's calls, with the line requests a pseudo-terminal refuses
// counted as done: the work up to the refusal is what is measured.
class PtyStandIn : public DeviceFiles {
public:
    int look(const std::string& path, DeviceLook& look) override { return systemDeviceFiles().look(path, look); }
    int open(const std::string& path, int flags) override { return systemDeviceFiles().open(path, flags); }
    int openConsole(const std::string& path, int flags) override {
        return systemDeviceFiles().openConsole(path, flags);
    }
    int ioctl(int fd, unsigned long request, void* argument) override {
        const int result = systemDeviceFiles().ioctl(fd, request, argument);
        return result == -ENOTTY && (request == TIOCMBIS || request == TIOCMBIC) ? 0 : result;
    }
    int ioctlValue(int fd, unsigned long request, unsigned long argument) override {
        return systemDeviceFiles().ioctlValue(fd, request, argument);
    }
    void close(int fd) noexcept override { systemDeviceFiles().close(fd); }
};

struct Row {
    const char* name;
    std::vector<double> micros;
};

// Each call is one key byte: key-down and key-up alternate.
Row measure(const char* name, int writes, const std::function<void(bool down)>& write) {
    Row row{name, {}};
    row.micros.reserve(static_cast<std::size_t>(writes));
    for (int i = 0; i < writes; ++i) {
        const auto start = std::chrono::steady_clock::now();
        write(i % 2 == 0);
        row.micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    std::string device = argc > 1 ? argv[1] : "";
    const int writes = argc > 2 ? std::atoi(argv[2]) : 20000;
    PtyStandIn standIn;
    DeviceFiles* files = &systemDeviceFiles();
    int master = -1;
    if (device.empty()) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
            std::perror("posix_openpt");
            return 1;
        }
        device = ::ptsname(master);
        files = &standIn;
        std::printf("device: %s, a pseudo-terminal standing in (system call and tty layer only)\n", device.c_str());
    } else {
        std::printf("device: %s (its DTR and RTS toggle %d times)\n", device.c_str(), writes);
    }

    try {
        // The serial path as the beacon takes it: portWrite's bus, no trace.
        PortBus serial;
        serial.addDevice(std::make_unique<SerialBackend>(
            std::vector<SerialLineMapping>{{port::kLpt1, device, true, true}}, *files));
        serial.addDevice(std::make_unique<SimulatedPc>());
        PortBus simulated;
        simulated.addDevice(std::make_unique<SimulatedPc>());

        // The floor: the bare request on a descriptor of the same device.
        const int fd = files->open(device, O_RDWR | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            std::fprintf(stderr, "%s: %s\n", device.c_str(), std::strerror(-fd));
            return 1;
        }
        int both = TIOCM_DTR | TIOCM_RTS;
        // Interleaved in rounds, so a busy moment of the machine falls on all.
        Row bare{"bare ioctl (floor)", {}}, bus{"LF_IO=serial write", {}}, sim{"LF_IO=sim write", {}};
        for (int round = 0; round < 10; ++round) {
            const auto add = [](Row& to, const Row& from) {
                to.micros.insert(to.micros.end(), from.micros.begin(), from.micros.end());
            };
            add(bare, measure("", writes / 10, [&](bool down) { (void)files->ioctl(fd, down ? TIOCMBIS : TIOCMBIC, &both); }));
            add(bus, measure("", writes / 10, [&](bool down) { serial.write(kControl, down ? 5 : 0); }));
            add(sim, measure("", writes / 10, [&](bool down) { simulated.write(kControl, down ? 5 : 0); }));
        }
        (void)files->ioctl(fd, TIOCMBIC, &both);
        files->close(fd);
        serial.shutdown();

        std::printf("%-22s %8s %12s %12s %10s\n", "key byte via", "writes", "mean (us)", "p99 (us)", "vs floor");
        const double floor = mean(bare.micros);
        for (const Row* row : {&bare, &bus, &sim}) {
            std::printf("%-22s %8zu %12.3f %12.3f %9.2fx\n", row->name, row->micros.size(), mean(row->micros),
                        percentile(row->micros, 0.99), floor > 0 ? mean(row->micros) / floor : 0.0);
        }
        // Every element starts with one write, so it is this much longer.
        const double dotMs = 1.2 / 25 * 1000;
        std::printf("a 25 WPM dot (%.0f ms) grows by %.4f %% on the serial path\n", dotMs,
                    mean(bus.micros) / 1000 / dotMs * 100);
    } catch (const ProgramError& e) {
        std::fprintf(stderr, "%s\n", e.detail().c_str());
        return 1;
    }
    if (master >= 0) ::close(master);
    return 0;
}
