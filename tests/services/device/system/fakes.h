// Stand-ins for the kernel behind the backends' system-call tables: they
// record every call and fail the ones a test names.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services/device/system/syscalls.h"

namespace lf::test {

struct IoctlCall {
    int fd;
    unsigned long request;
    long argument;  // the byte or int behind the pointer, or the plain value; 0 for a struct
    bool operator==(const IoctlCall&) const = default;
};

/// The kernel's open/ioctl/close as a test sets them up. Every call is
/// recorded; an error named in `openErrors` or `ioctlErrors` fails it; what a
/// request does beyond succeeding is its handler's, so a backend is tested
/// through the calls it makes, whatever their arguments are.
class FakeDeviceFiles : public backend::DeviceFiles {
public:
    /// What one request does: given the descriptor and the argument as the
    /// backend passed it, it may read or fill a struct, or hand out a
    /// descriptor of its own (adopt); its result is the call's (0, a
    /// descriptor, or -errno).
    using IoctlHandler = std::function<int(int fd, void* argument)>;

    /// What a look finds at the paths in `devices`; any other is missing.
    int look(const std::string& path, backend::DeviceLook& look) override {
        looked.push_back(path);
        const auto it = devices.find(path);
        if (it == devices.end()) return -ENOENT;
        look = it->second;
        return 0;
    }

    int open(const std::string& path, int flags) override {
        opened.push_back(path);
        if (auto it = openErrors.find(path); it != openErrors.end()) return -it->second;
        const int fd = adopt(path);
        openFlags[fd] = flags;
        if (onOpen) onOpen(fd);
        return fd;
    }
    int openConsole(const std::string& path, int flags) override {
        consolesOpened.push_back(path);
        return open(path, flags);
    }
    int ioctl(int fd, unsigned long request, void* argument) override {
        long value = 0;
        if (argument != nullptr && !structRequests.count(request)) {
            value = byteRequests.count(request) ? *static_cast<std::uint8_t*>(argument) : *static_cast<int*>(argument);
        }
        if (const int result = record(fd, request, value); result < 0) return result;
        if (auto it = handlers.find(request); it != handlers.end()) return it->second(fd, argument);
        return 0;
    }
    int ioctlValue(int fd, unsigned long request, unsigned long argument) override {
        if (const int result = record(fd, request, static_cast<long>(argument)); result < 0) return result;
        if (auto it = handlers.find(request); it != handlers.end()) return it->second(fd, &argument);
        return 0;
    }
    void close(int fd) noexcept override {
        if (onClose) onClose(fd);
        closed.push_back(fd);
        openFds.erase(fd);
    }

    /// A new open descriptor for `name`: what a request that hands out a
    /// descriptor returns.
    int adopt(const std::string& name) {
        const int fd = nextFd++;
        paths[fd] = name;
        openFds.insert(fd);
        return fd;
    }

    /// The calls with `request`, in order.
    std::vector<long> argumentsOf(unsigned long request) const {
        std::vector<long> values;
        for (const auto& call : calls)
            if (call.request == request) values.push_back(call.argument);
        return values;
    }

    std::map<std::string, backend::DeviceLook> devices;             // what look finds
    std::vector<std::string> looked;
    std::map<std::string, int> openErrors;                          // path -> errno
    std::map<std::pair<std::string, unsigned long>, int> ioctlErrors;  // (path, request) -> errno
    std::map<unsigned long, IoctlHandler> handlers;
    std::function<void(int fd)> onOpen;   // after a successful open (a driver's own effect)
    std::function<void(int fd)> onClose;  // before the descriptor goes
    std::set<unsigned long> byteRequests;    // requests whose argument is one byte
    std::set<unsigned long> structRequests;  // recorded with 0: the argument is no number
    std::vector<std::string> opened;
    std::vector<std::string> consolesOpened;  // with the program's own rights
    std::vector<IoctlCall> calls;
    std::vector<int> closed;
    std::set<int> openFds;
    std::map<int, std::string> paths;
    std::map<int, int> openFlags;
    int nextFd = 10;

private:
    int record(int fd, unsigned long request, long value) {
        calls.push_back({fd, request, value});
        if (auto it = ioctlErrors.find({paths[fd], request}); it != ioctlErrors.end()) return -it->second;
        return 0;
    }
};

class FakePortIo : public backend::PortIo {
public:
    int grant(std::uint16_t first, unsigned count) override {
        grants.emplace_back(first, count);
        return -grantError;
    }
    void out(std::uint16_t port, std::uint8_t value) override { outs.emplace_back(port, value); }
    std::uint8_t in(std::uint16_t port) override {
        auto it = inputs.find(port);
        return it == inputs.end() ? 0 : it->second;
    }

    int grantError = 0;
    std::vector<std::pair<std::uint16_t, unsigned>> grants;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> outs;
    std::map<std::uint16_t, std::uint8_t> inputs;
};

class FakePrivileges : public backend::Privileges {
public:
    explicit FakePrivileges(FakePortIo* ports = nullptr) : ports_(ports) {}
    int dropToRealUser() override {
        ++drops;
        grantsBeforeDrop = ports_ ? ports_->grants.size() : 0;
        return -dropError;
    }
    int drops = 0;
    std::size_t grantsBeforeDrop = 0;
    int dropError = 0;

private:
    FakePortIo* ports_;
};

}  // namespace lf::test
