#include "services/device/system/syscalls.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <set>

#include "services/ground/real_user.h"

namespace lf::backend {

namespace {

constexpr const char* kPortDevice = "/dev/port";
constexpr const char* kThreadList = "/proc/self/task";

constexpr unsigned kTtyMajor = 4;         // /dev/tty0../dev/tty63 (and ttyS from minor 64 on)
constexpr unsigned kLastConsoleMinor = 63;
constexpr unsigned kTtyAuxMajor = 5;      // 5:1 is /dev/console
constexpr unsigned kConsoleMinor = 1;

bool isConsole(dev_t device) {
    return (::major(device) == kTtyMajor && ::minor(device) <= kLastConsoleMinor) ||
           (::major(device) == kTtyAuxMajor && ::minor(device) == kConsoleMinor);
}

std::string sysfsOf(dev_t device) {
    return "/sys/dev/char/" + std::to_string(::major(device)) + ":" + std::to_string(::minor(device));
}

// The kernel's class of a character device, from sysfs: the last part of
// /sys/dev/char/MAJOR:MINOR/subsystem's target.
std::string subsystemOf(dev_t device) {
    const std::string link = sysfsOf(device) + "/subsystem";
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) return {};
    const std::string text(target, static_cast<std::size_t>(length));
    return text.substr(text.rfind('/') + 1);
}

int uartTypeOf(dev_t device) {
    int type = -1;
    if (FILE* file = std::fopen((sysfsOf(device) + "/type").c_str(), "r")) {
        if (std::fscanf(file, "%d", &type) != 1) type = -1;
        std::fclose(file);
    }
    return type;
}

std::string commandName(const std::string& process) {
    std::string name;
    if (FILE* comm = std::fopen((process + "/comm").c_str(), "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, comm)) name = line;
        std::fclose(comm);
    }
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// The processes but this one with a descriptor on `device`, from /proc.
std::vector<DeviceHolder> holdersOf(dev_t device) {
    std::vector<DeviceHolder> holders;
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return holders;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(processes)) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == self) continue;
        const std::string process = std::string("/proc/") + entry->d_name;
        DIR* fds = ::opendir((process + "/fd").c_str());
        if (fds == nullptr) continue;  // gone, or another user's
        bool holds = false;
        while (const dirent* fd = ::readdir(fds)) {
            struct stat target {};
            if (fd->d_name[0] == '.' || ::stat((process + "/fd/" + fd->d_name).c_str(), &target) != 0) continue;
            if (S_ISCHR(target.st_mode) && target.st_rdev == device) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (holds) holders.push_back({pid, commandName(process)});
    }
    ::closedir(processes);
    return holders;
}

class SystemDeviceFiles : public DeviceFiles {
public:
    int look(const std::string& path, DeviceLook& look) override {
        look = DeviceLook{};
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) return -errno;
        look.characterDevice = S_ISCHR(status.st_mode);
        // access(2) judges with the real user's rights, as the open would.
        look.mayReadWrite = ::access(path.c_str(), R_OK | W_OK) == 0;
        if (look.characterDevice) {
            look.subsystem = subsystemOf(status.st_rdev);
            look.uartType = uartTypeOf(status.st_rdev);
            look.holders = holdersOf(status.st_rdev);
        }
        return 0;
    }
    int open(const std::string& path, int flags) override {
        const int fd = openAsRealUser(path.c_str(), flags | O_CLOEXEC, 0);
        return fd >= 0 ? fd : -errno;
    }
    int openConsole(const std::string& path, int flags) override {
        struct stat before {};
        if (::stat(path.c_str(), &before) != 0) return -errno;
        if (!S_ISCHR(before.st_mode) || !isConsole(before.st_rdev)) return -ENODEV;
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
        if (fd < 0) return -errno;
        // The name may have been pointed elsewhere between the look and the open.
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != before.st_rdev) {
            ::close(fd);
            return -ENODEV;
        }
        return fd;
    }
    int ioctl(int fd, unsigned long request, void* argument) override {
        int result;
        do result = ::ioctl(fd, request, argument);
        while (result < 0 && errno == EINTR);
        return result < 0 ? -errno : 0;
    }
    int ioctlValue(int fd, unsigned long request, unsigned long argument) override {
        return ::ioctl(fd, request, argument) < 0 ? -errno : 0;
    }
    void close(int fd) noexcept override { ::close(fd); }
};

std::set<pid_t> threadsOtherThan(pid_t self) {
    std::set<pid_t> threads;
    if (DIR* dir = ::opendir(kThreadList)) {
        while (const dirent* entry = ::readdir(dir)) {
            const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (tid > 0 && tid != self) threads.insert(tid);
        }
        ::closedir(dir);
    }
    return threads;
}

class SystemPortIo : public PortIo {
public:
    int grant(std::uint16_t first, unsigned count) override {
        std::lock_guard guard(lock_);
        if (!firstGrantSeen_) {
            firstGrantSeen_ = true;
            ungranted_ = threadsOtherThan(::gettid());
            // Opening /dev/port needs the same privilege as ioperm, so it
            // must happen now, before the privileges go.
            if (!ungranted_.empty()) portFile_ = ::open(kPortDevice, O_RDWR | O_CLOEXEC);
        }
        return ::ioperm(first, count, 1) == 0 ? 0 : -errno;
    }

    void out(std::uint16_t port, std::uint8_t value) override {
        if (!hasGrant()) {
            // A thread without the grant would fault on outb; /dev/port does
            // the same output in the kernel. Without it the byte is lost,
            // which only the signal watcher's last key-up can meet.
            if (portFile_ >= 0) (void)::pwrite(portFile_, &value, 1, port);
            return;
        }
        ::outb(value, port);
    }

    std::uint8_t in(std::uint16_t port) override {
        if (!hasGrant()) {
            std::uint8_t value = 0xFF;
            if (portFile_ >= 0) (void)::pread(portFile_, &value, 1, port);
            return value;
        }
        return ::inb(port);
    }

private:
    bool hasGrant() {
        std::lock_guard guard(lock_);
        return ungranted_.count(::gettid()) == 0;
    }

    std::mutex lock_;
    bool firstGrantSeen_ = false;
    std::set<pid_t> ungranted_;
    int portFile_ = -1;
};

class SystemPrivileges : public Privileges {
public:
    int dropToRealUser() override {
        // No later exec may gain privileges back (setuid files, file capabilities).
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -errno;
        const uid_t user = ::getuid();
        const gid_t group = ::getgid();
        if (user == 0) return 0;  // started by root itself: nobody to fall back to
        // A change of every uid away from root clears the capabilities unless
        // they are kept for it; the timing's two are taken back after.
        if (::geteuid() == 0 && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return -errno;
        // All three ids, so a setuid-root program cannot take root back later.
        if (::setresgid(group, group, group) != 0) return -errno;
        if (::setresuid(user, user, user) != 0) return -errno;
        (void)::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
        return keepOnly(kTimingCapabilities);
    }

    int dropEverything() override {
        if (const int result = dropToRealUser(); result < 0) return result;
        (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
        return keepOnly({});
    }

private:
    static constexpr std::initializer_list<int> kTimingCapabilities = {CAP_SYS_NICE, CAP_IPC_LOCK};

    // File capabilities (setcap cap_sys_rawio+ep) survive a setresuid to the
    // same user, and a setuid-root start keeps all of root's across it: all
    // but `kept` are cleared, and those that stay are made effective. The
    // two of the timing (priority, locked memory) reach no file. capset acts
    // on the calling thread; threads started later inherit its sets.
    static int keepOnly(std::initializer_list<int> keep) {
        __user_cap_header_struct header{};
        header.version = _LINUX_CAPABILITY_VERSION_3;
        header.pid = 0;
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
        if (::syscall(SYS_capget, &header, data) != 0) return -errno;
        std::uint32_t kept[_LINUX_CAPABILITY_U32S_3]{};
        for (int cap : keep) kept[cap / 32] |= 1u << (cap % 32);
        bool changed = false;
        for (int word = 0; word < _LINUX_CAPABILITY_U32S_3; ++word) {
            const std::uint32_t permitted = data[word].permitted & kept[word];
            const std::uint32_t any = data[word].permitted | data[word].effective | data[word].inheritable;
            if ((any & ~kept[word]) == 0 && data[word].effective == permitted) continue;
            changed = true;
            data[word].permitted = permitted;
            data[word].effective = permitted;
            data[word].inheritable &= kept[word];
        }
        if (!changed) return 0;
        return ::syscall(SYS_capset, &header, data) == 0 ? 0 : -errno;
    }
};

}  // namespace

DeviceFiles& systemDeviceFiles() {
    static SystemDeviceFiles files;
    return files;
}

PortIo& systemPortIo() {
    static SystemPortIo io;
    return io;
}

Privileges& systemPrivileges() {
    static SystemPrivileges privileges;
    return privileges;
}

}  // namespace lf::backend
