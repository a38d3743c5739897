/*
 * Chooses the run-time error for a failed create and writes whole blocks to output files, going on
 * after interrupted and partial writes.
 */
#include "services/device/traces/output_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/ground/errno_error.h"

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

void writeOutputFile(int fd, const std::string& what, const char* data, std::size_t size, const Site& site) {
    while (size > 0) {
        const ssize_t done = ::write(fd, data, size);
        if (done < 0) {
            if (errno == EINTR) continue;
            // Saved first, since the calls that build the message may change errno.
            const int error = errno;
            raiseError(errorFromErrno(error, RunTimeError::DeviceIoError),
                       "Cannot write the " + what + ": " + std::strerror(error), site);
        }
        // If 30 of 40 bytes were taken, the next turn writes the remaining 10.
        data += done;
        size -= static_cast<std::size_t>(done);
    }
}

}  // namespace lf
