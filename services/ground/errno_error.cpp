#include "services/ground/errno_error.h"

#include <cerrno>

namespace lf {

namespace {

struct ErrnoError {
    int err;
    RunTimeError error;
};

// The host's failures in the terms a DOS user knows: a missing file or
// directory, access refused by permissions (the DOS read-only attribute) or
// by a lock or a write-protected medium, a full disk, a failing device.
constexpr ErrnoError kErrnoErrors[] = {
    {ENOENT, RunTimeError::FileNotFound},
    {ENOTDIR, RunTimeError::PathNotFound},
    {ELOOP, RunTimeError::PathNotFound},
    {EACCES, RunTimeError::PathFileAccessError},
    {EPERM, RunTimeError::PathFileAccessError},
    {EISDIR, RunTimeError::PathFileAccessError},
    {EAGAIN, RunTimeError::PermissionDenied},
    {ETXTBSY, RunTimeError::PermissionDenied},
    {EBUSY, RunTimeError::PermissionDenied},
    {ENOLCK, RunTimeError::PermissionDenied},
    {EDEADLK, RunTimeError::PermissionDenied},
    {EROFS, RunTimeError::PermissionDenied},
    {ENOSPC, RunTimeError::DiskFull},
    {EDQUOT, RunTimeError::DiskFull},
    {EFBIG, RunTimeError::DiskFull},
    {EIO, RunTimeError::DeviceIoError},
    {EPIPE, RunTimeError::DeviceIoError},
    {ETIMEDOUT, RunTimeError::DeviceTimeout},
    {ENXIO, RunTimeError::DeviceUnavailable},
    {ENODEV, RunTimeError::DeviceUnavailable},
    {ENOMEDIUM, RunTimeError::DiskNotReady},
    {EMEDIUMTYPE, RunTimeError::DiskMediaError},
    {EMFILE, RunTimeError::TooManyFiles},
    {ENFILE, RunTimeError::TooManyFiles},
    {ENOMEM, RunTimeError::OutOfMemory},
    {ENAMETOOLONG, RunTimeError::BadFileName},
};

}  // namespace

RunTimeError errorFromErrno(int err, RunTimeError otherwise) {
    for (const ErrnoError& entry : kErrnoErrors)
        if (entry.err == err) return entry.error;
    return otherwise;
}

}  // namespace lf
