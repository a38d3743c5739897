/*
 * Makes the file service's data calls through one replaceable object: fileOps() hands out
 * gSystemOps unless setFileOpsForTest has put another into gOps. Apart from open, which goes
 * through openAsRealUser, and reserve, which has a fallback, the methods pass straight to the
 * system call. The free functions bypass that object and ask the system directly about the current
 * folder, user names and read permission.
 */
#include "services/files/fileops.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

namespace lf {

int FileSystemOps::open(const char* path, int flags, mode_t mode) { return openAsRealUser(path, flags, mode); }
ssize_t FileSystemOps::read(int fd, void* buffer, size_t count) { return ::read(fd, buffer, count); }
ssize_t FileSystemOps::write(int fd, const void* buffer, size_t count) { return ::write(fd, buffer, count); }
int FileSystemOps::fsync(int fd) { return ::fsync(fd); }
int FileSystemOps::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int FileSystemOps::reserve(int fd, off_t offset, off_t length) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) == 0) return 0;
    // Only a lack of support leads to the fallback; a full disk (ENOSPC) is reported at once.
    if (errno != EOPNOTSUPP) return -1;
    // posix_fallocate writes zeros where the file system cannot allocate,
    // and may lengthen the file: the caller sets the length afterwards.
    if (const int err = ::posix_fallocate(fd, offset, length); err != 0) {
        // posix_fallocate returns its error instead of setting errno, where callers look after -1.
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

}  // namespace

FileSystemOps& fileOps() { return *gOps; }

void setFileOpsForTest(FileSystemOps* ops) { gOps = ops != nullptr ? ops : &gSystemOps; }

std::string currentFolder() {
    char path[PATH_MAX];
    return ::getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string(".");
}

namespace {

std::string userName(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(4096);
    // The call returns 0 with a null `found` for an unknown uid, so both are tested. pw_name
    // points into `buffer` and is copied into the result before the buffer goes.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return entry.pw_name;
    return std::to_string(uid);
}

std::string groupName(gid_t gid) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(4096);
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return entry.gr_name;
    return std::to_string(gid);
}

}  // namespace

std::string readPermissionProblem(const std::string& name) {
    struct stat status {};
    // The order matters: errno is read only after access() has failed, so it holds that call's
    // reason. Failures other than EACCES also give "".
    if (::stat(name.c_str(), &status) != 0 || ::access(name.c_str(), R_OK) == 0 || errno != EACCES) return {};
    char mode[8];
    // Four octal digits at most, so 0644 prints as "0644" and fits with its terminator.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return "permission denied (owner " + userName(status.st_uid) + ":" + groupName(status.st_gid) + ", mode " + mode +
           ")";
}

bool readableFile(const std::string& name) {
    struct stat status {};
    return ::stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(name.c_str(), R_OK) == 0;
}

std::string realUserName() { return userName(::getuid()); }

}  // namespace lf
