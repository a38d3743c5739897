/*
 * Checks, opens and writes output files. lookOutputFile judges from the path alone, so its answer
 * can be out of date by the time of the open; openOutputFile judges the descriptor it has opened.
 * Both share kindAllows and return -1 on failure, while writeOutputFile raises an error.
 */
#include "services/device/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/ground/errno_error.h"
#include "services/ground/real_user.h"

namespace lf {

RunTimeError createFailure(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR: return RunTimeError::PathNotFound;
        case EACCES:
        case EPERM:
        case EROFS: return RunTimeError::PermissionDenied;
        default: return errorFromErrno(err, RunTimeError::PathFileAccessError);
    }
}

namespace {

bool kindAllows(OutputKind kind, mode_t mode) {
    switch (kind) {
        case OutputKind::RegularOnly: return S_ISREG(mode);
        case OutputKind::NoFifo: return !S_ISFIFO(mode) && !S_ISSOCK(mode);
        case OutputKind::Any: return true;
    }
    return false;
}

}  // namespace

int lookOutputFile(const char* path, OutputKind kind, bool& refused, bool& fifo) {
    refused = false;
    fifo = false;
    struct stat info {};
    if (::stat(path, &info) == 0) {
        // No open for writing takes a folder.
        if (S_ISDIR(info.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        // Set before the rights check, so a FIFO is reported even when access then denies it.
        fifo = S_ISFIFO(info.st_mode);
        // The open meets the rights before its look at the kind.
        if (::access(path, W_OK) != 0) return -1;
        refused = !kindAllows(kind, info.st_mode);
        return refused ? -1 : 0;
    }
    if (errno != ENOENT) return -1;
    const std::string name = path;
    const std::size_t slash = name.rfind('/');
    // "trace.txt" gives ".", "/trace.txt" gives "/", and "/tmp/trace.txt" gives "/tmp".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    return ::access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : -1;
}

int openOutputFile(const char* path, int flags, mode_t mode, OutputKind kind, bool& refused) {
    refused = false;
    struct stat info {};
    int fd = openAsRealUser(path, flags | O_NONBLOCK, mode);
    if (fd < 0) {
        // A FIFO without a reader refuses a non-blocking writer.
        const int error = errno;
        // Refused for every kind, Any included; the stat is needed because a device can also give
        // ENXIO.
        if (error == ENXIO && ::stat(path, &info) == 0 && S_ISFIFO(info.st_mode)) refused = true;
        errno = error;
        return -1;
    }
    // Asking the descriptor, not the path, judges the file really opened even if the name has
    // since been replaced. A failed fstat counts as the wrong kind.
    const bool wrongKind = ::fstat(fd, &info) != 0 || !kindAllows(kind, info.st_mode);
    // Blocking mode comes back because writeOutputFile would raise EAGAIN as an error.
    if (wrongKind || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        refused = wrongKind;
        errno = error;
        return -1;
    }
    return fd;
}

void writeOutputFile(int fd, const std::string& what, const char* data, std::size_t size, const Site& site) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            raiseError(errorFromErrno(error, RunTimeError::DeviceIoError),
                       "Cannot write the " + what + ": " + std::strerror(error), site);
        }
        // A write may take only part: with 60 of 100 bytes taken, the next pass offers the
        // remaining 40.
        data += done;
        size -= static_cast<std::size_t>(done);
    }
}

}  // namespace lf
