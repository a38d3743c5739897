/*
 * Appends a text line to a trace file for the port writes it observes. makeTextTrace opens the
 * file and hands the descriptor to a TextTrace, which closes it in its destructor; portWritten
 * formats a line and writes it with no buffer in between, so nothing waits to be flushed at the
 * end.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "services/device/sim.h"

namespace lf {

namespace {

constexpr int kTraceFileMode = 0644;

RunTimeError openError(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return RunTimeError::PathNotFound;
        case EACCES:
        case EPERM:
        case EROFS: return RunTimeError::PermissionDenied;
        default: return RunTimeError::PathFileAccessError;
    }
}

class TextTrace : public PortObserver {
public:
    TextTrace(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~TextTrace() override { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    TextTrace(const TextTrace&) = delete;
    TextTrace& operator=(const TextTrace&) = delete;

    void portWritten(double seconds, std::uint16_t address, std::uint8_t value) override {
        // 582 acknowledgements a second while a tone plays would bury the rest.
        if (address == port::kPicCommand && value == 0x20) return;
        char line[64];
        // A write of 3 to port 61h at half a second gives "0.500000 0061 03"; length leaves out
        // the terminating null.
        const int length = std::snprintf(line, sizeof line, "%.6f %04X %02X\n", seconds, address, value);
        // One write per line, so a reader following the file sees whole lines at once.
        const char* next = line;
        std::size_t left = static_cast<std::size_t>(length);
        // write may take part of the line; the loop sends the rest.
        while (left > 0) {
            const ssize_t done = ::write(fd_, next, left);
            if (done < 0) {
                if (errno == EINTR) continue;
                // Kept before the message is built, as the string work may change errno.
                const int error = errno;
                raiseError(error == ENOSPC ? RunTimeError::DiskFull : RunTimeError::DeviceIoError,
                           "Cannot write the port trace " + path_ + ": " + std::strerror(error));
            }
            next += done;
            left -= static_cast<std::size_t>(done);
        }
    }

private:
    int fd_;
    std::string path_;
};

}  // namespace

std::unique_ptr<PortObserver> makeTextTrace(const std::string& path, const Site& site) {
    // O_APPEND keeps the lines of earlier runs and adds after them.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kTraceFileMode);
    if (fd < 0) {
        const int error = errno;
        raiseError(openError(error), "Cannot open the port trace " + path + ": " + std::strerror(error), site);
    }
    return std::make_unique<TextTrace>(fd, path);
}

}  // namespace lf
