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

int openOutputFile(const char* path, int flags, mode_t mode, OutputKind kind, bool& refused) {
    refused = false;
    struct stat info {};
    int fd = openAsRealUser(path, flags | O_NONBLOCK, mode);
    if (fd < 0) {
        // A FIFO without a reader refuses a non-blocking writer.
        const int error = errno;
        if (error == ENXIO && ::stat(path, &info) == 0 && S_ISFIFO(info.st_mode)) refused = true;
        errno = error;
        return -1;
    }
    const bool wrongKind = ::fstat(fd, &info) != 0 ||
                           (kind == OutputKind::RegularOnly ? !S_ISREG(info.st_mode)
                                                            : S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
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
        data += done;
        size -= static_cast<std::size_t>(done);
    }
}

}  // namespace lf
