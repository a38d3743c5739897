/*
 * Turns each data or control byte for a mapped parallel port into one ioctl on a claimed ppdev
 * descriptor. The LF_PARPORT text becomes mappings, which the base class hands back to open when a
 * port is first needed. The connection that open returns owns the descriptor and carries the later
 * writes, while a check runs look in place of open. Failures on the way to a usable port go
 * through raiseOpenFailure, a later failed write raises a device I/O error.
 */
#include "services/device/port_devices/ppdev.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <linux/ppdev.h>

#include <cerrno>
#include <cstring>

#include "services/device/port_address.h"

namespace lf::backend {

namespace {

constexpr int kForward = 0;  // PPDATADIR argument: the port drives D0-D7
constexpr const char* kSubsystem = "ppdev";  // the kernel's class of /dev/parportN

std::vector<ParallelPortMapping> defaultMap() {
    return {{port::kLpt1, "/dev/parport0"}, {port::kLpt2, "/dev/parport1"}};
}

OpenAdvice advice() {
    return {"modprobe ppdev, or map the port in LF_PARPORT", "lp", "another program or the lp driver holds it"};
}

// A claimed port; releasing the claim leaves the lines as last written (the
// key-up byte the safety hook wrote).
class ClaimedPort : public ParallelPortDevice::Connection {
public:
    ClaimedPort(DeviceFile file, std::string device) : file_(std::move(file)), device_(std::move(device)) {}
    // The body runs before file_ is destroyed, so the descriptor is still there for the release.
    // The result is dropped because a destructor here must not throw.
    ~ClaimedPort() override { (void)file_.ioctl(PPRELEASE, nullptr); }
    ClaimedPort(const ClaimedPort&) = delete;
    ClaimedPort& operator=(const ClaimedPort&) = delete;

    int ioctl(unsigned long request, void* argument) { return file_.ioctl(request, argument); }

    void drive(std::uint16_t offset, std::uint16_t address, std::uint8_t value, const Site& site) override {
        std::uint8_t byte = value;
        // A failed call returns the errno negated, so -5 is turned back into 5 (EIO) for strerror.
        if (const int result = file_.ioctl(requestFor(offset), &byte); result < 0) {
            raiseError(RunTimeError::DeviceIoError,
                       device_ + ": cannot write " + hexAddress(address) + ": " + std::strerror(-result) +
                           "; the port or its driver failed: dmesg tells",
                       site);
        }
    }

    // Writes nothing itself: it lends the descriptor number, which file_ goes on owning, and
    // leaves write.deviceByte as the caller set it.
    void guard(std::uint16_t offset, GuardedWrite& write) const override {
        write.way = GuardedWrite::Way::ParallelPort;
        write.fd = file_.fd();
        write.request = requestFor(offset);
    }

private:
    // Whatever is not the control offset counts as data, so callers must pass one of these two
    // registers.
    static unsigned long requestFor(std::uint16_t offset) {
        return offset == port::kControlRegister ? PPWCONTROL : PPWDATA;
    }

    DeviceFile file_;
    std::string device_;
};

}  // namespace

std::vector<ParallelPortMapping> parseParallelPortMap(const std::string& text, const Site& site) {
    if (trimBlanks(text).empty()) return defaultMap();
    return parseMappings<ParallelPortMapping>(text, "LF_PARPORT", "BASE:DEVICE, e.g. 378:/dev/parport0", site,
                                              [](ParallelPortMapping& mapping, std::string device) {
                                                  // Any text is accepted here; parseMappings refuses
                                                  // the entry afterwards if the device is still empty.
                                                  mapping.device = std::move(device);
                                                  return true;
                                              });
}

// The reference to files is kept and given to each DeviceFile, so files must outlive the backend.
PpdevBackend::PpdevBackend(std::vector<ParallelPortMapping> ports, DeviceFiles& files, BusPurpose purpose)
    : MappedPortDevice(std::move(ports), Opening::AtFirstUse, {"parallel port", "ppdev", "LF_PARPORT"}, purpose),
      files_(files) {}

void PpdevBackend::look(const ParallelPortMapping& port, const Site& site) {
    // Another device refuses the claim; only the claim would tell more, and
    // it writes the control register.
    lookAtDevice(files_, port, advice(),
                 [&](const DeviceLook& found) {
                     // An empty subsystem means the kind is not known and passes. A character
                     // device of class "tty" is refused with ENOTTY at PPCLAIM.
                     if (!found.characterDevice || (!found.subsystem.empty() && found.subsystem != kSubsystem))
                         raiseOpenFailure(port, ENOTTY, "PPCLAIM", advice(), site);
                 },
                 site);
}

std::unique_ptr<ParallelPortDevice::Connection> PpdevBackend::open(const ParallelPortMapping& port,
                                                                   const Site& site) {
    const int fd = files_.open(port.device, O_RDWR);
    if (fd < 0) raiseOpenFailure(port, -fd, "open", advice(), site);
    // Wrapped before the first call that can raise, so a refused claim leaves through the wrapper.
    DeviceFile file(files_, fd);
    if (const int result = file.ioctl(PPCLAIM, nullptr); result < 0)
        raiseOpenFailure(port, -result, "PPCLAIM", advice(), site);
    // Built only once the claim has succeeded, since its destructor sends PPRELEASE.
    auto claimed = std::make_unique<ClaimedPort>(std::move(file), port.device);
    // A bidirectional port may have been left in input mode by its last
    // user; the ratio must be driven onto the lines. A refusal releases the
    // claim again.
    int direction = kForward;
    if (const int result = claimed->ioctl(PPDATADIR, &direction); result < 0)
        raiseOpenFailure(port, -result, "PPDATADIR", advice(), site);
    return claimed;
}

}  // namespace lf::backend
