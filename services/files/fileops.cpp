#include "services/files/fileops.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace lf {

int openAsRealUser(const char* path, int flags, mode_t mode) {
    const uid_t user = ::getuid();
    const gid_t group = ::getgid();
    if (::geteuid() == user && ::getegid() == group) return ::open(path, flags, mode);
    // The group first, while the user id still allows the change.
    const gid_t groupBefore = static_cast<gid_t>(::setfsgid(group));
    const uid_t userBefore = static_cast<uid_t>(::setfsuid(user));
    const int fd = ::open(path, flags, mode);
    const int err = errno;
    ::setfsuid(userBefore);
    ::setfsgid(groupBefore);
    errno = err;
    return fd;
}

int FileSystemOps::open(const char* path, int flags, mode_t mode) { return openAsRealUser(path, flags, mode); }
ssize_t FileSystemOps::read(int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); }
ssize_t FileSystemOps::write(int fd, const void* buffer, size_t count) { return ::write(fd, buffer, count); }
int FileSystemOps::fsync(int fd) { return ::fsync(fd); }
int FileSystemOps::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int FileSystemOps::reserve(int fd, off_t offset, off_t length) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) == 0) return 0;
    if (errno != EOPNOTSUPP) return -1;
    // posix_fallocate writes zeros where the file system cannot allocate,
    // and may lengthen the file: the caller sets the length afterwards.
    if (const int err = ::posix_fallocate(fd, offset, length); err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}
int FileSystemOps::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int FileSystemOps::close(int fd) { return ::close(fd); }
int FileSystemOps::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileSystemOps::unlink(const char* path) { return ::unlink(path); }

namespace {

FileSystemOps gSystemOps;
FileSystemOps* gOps = &gSystemOps;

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

FileSystemOps& fileOps() { return *gOps; }

void setFileOpsForTest(FileSystemOps* ops) { gOps = ops != nullptr ? ops : &gSystemOps; }

RunTimeError errorFromErrno(int err, RunTimeError otherwise) {
    for (const ErrnoError& entry : kErrnoErrors)
        if (entry.err == err) return entry.error;
    return otherwise;
}

std::string currentFolder() {
    char path[PATH_MAX];
    return ::getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string(".");
}

}  // namespace lf
