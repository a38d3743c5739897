// The system calls the hardware backends make, as small op tables: the real
// tables call the kernel, the tests put fakes in their place. Every call
// returns its result as a value (a descriptor, 0, or -errno); only the
// backends turn a failure into a run-time error with a line saying what to do.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace lf::backend {

/// Another process that has a device open.
struct DeviceHolder {
    int pid = 0;
    std::string name;  // its command name ("lfbeacon")
};

/// What a look at a device's name finds, without opening it: an open can
/// have an effect of its own (a serial port's raises DTR and RTS).
struct DeviceLook {
    bool characterDevice = false;
    /// The kernel's class of the device ("tty", "ppdev", ...); "" when the
    /// system does not say (no sysfs).
    std::string subsystem;
    /// A serial port's UART type as sysfs gives it (0: no UART behind the
    /// name, whose open fails); -1 when not told.
    int uartType = -1;
    /// The real user may open it for reading and writing.
    bool mayReadWrite = false;
    /// The other processes that have it open, as far as the system shows
    /// them (a process of another user is shown only to root).
    std::vector<DeviceHolder> holders;
};

/// Character devices reached through open/ioctl/close (ppdev, the serial
/// lines, the console).
class DeviceFiles {
public:
    virtual ~DeviceFiles() = default;
    /// Looks at the device `path` names without opening it: 0, or -errno of
    /// its stat (ENOENT: missing).
    virtual int look(const std::string& path, DeviceLook& look) = 0;
    /// A descriptor, or -errno. Opened with the file rights of the user who
    /// started the program, also in a setuid-root install: a path the user
    /// names must never be opened as root.
    virtual int open(const std::string& path, int flags) = 0;
    /// A virtual console (/dev/ttyN, /dev/console) with the program's own
    /// rights, for the console's tone ioctl; anything else is -ENODEV,
    /// checked before the open, since opening a device can have an effect of
    /// its own (a watchdog's does).
    virtual int openConsole(const std::string& path, int flags) = 0;
    /// ioctl with a pointer argument: 0, or -errno.
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
    /// ioctl with a plain integer argument (KIOCSOUND): 0, or -errno.
    virtual int ioctlValue(int fd, unsigned long request, unsigned long argument) = 0;
    virtual void close(int fd) noexcept = 0;
};

/// The kernel's open/ioctl/close.
DeviceFiles& systemDeviceFiles();

/// Direct x86 port output.
class PortIo {
public:
    virtual ~PortIo() = default;
    /// ioperm(first, count, 1): 0, or -errno.
    virtual int grant(std::uint16_t first, unsigned count) = 0;
    virtual void out(std::uint16_t port, std::uint8_t value) = 0;
    virtual std::uint8_t in(std::uint16_t port) = 0;
};

/// ioperm/outb/inb. ioperm grants are per thread and pass only to threads
/// created afterwards, so a thread that already existed at the first grant
/// (the signal watcher) writes through /dev/port, opened at that grant.
PortIo& systemPortIo();

/// Gives up root or CAP_SYS_RAWIO once the ports are open: 0, or -errno.
class Privileges {
public:
    virtual ~Privileges() = default;
    /// The user who started the program, with no capability but the timing's
    /// (CAP_SYS_NICE, CAP_IPC_LOCK), also when it was root that gave them.
    virtual int dropToRealUser() = 0;
    /// For a helper process that needs none (the guardian): the real user and
    /// no capability at all.
    virtual int dropEverything() { return dropToRealUser(); }
};

Privileges& systemPrivileges();

/// A descriptor owned together with the table that closes it.
class DeviceFile {
public:
    DeviceFile() = default;
    DeviceFile(DeviceFiles& files, int fd) : files_(&files), fd_(fd) {}
    ~DeviceFile() { reset(); }
    DeviceFile(DeviceFile&& other) noexcept
        : files_(other.files_), fd_(std::exchange(other.fd_, -1)) {}
    DeviceFile& operator=(DeviceFile&& other) noexcept {
        if (this != &other) {
            reset();
            files_ = other.files_;
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    DeviceFile(const DeviceFile&) = delete;
    DeviceFile& operator=(const DeviceFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    /// The table's ioctl on this descriptor: 0, or -errno.
    int ioctl(unsigned long request, void* argument) const { return files_->ioctl(fd_, request, argument); }
    int ioctlValue(unsigned long request, unsigned long argument) const {
        return files_->ioctlValue(fd_, request, argument);
    }
    void reset() noexcept {
        if (fd_ >= 0) files_->close(fd_);
        fd_ = -1;
    }

private:
    DeviceFiles* files_ = nullptr;
    int fd_ = -1;
};

}  // namespace lf::backend
