/*
 * Opens files under the real user's ids and drops the calling thread's capabilities.
 */
#include "services/ground/real_user.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace lf {

int openAsRealUser(const char* path, int flags, mode_t mode) {
    const uid_t user = ::getuid();
    const gid_t group = ::getgid();
    if (::geteuid() == user && ::getegid() == group) return ::open(path, flags, mode);
    // The group first, while the user id still allows the change.
    const gid_t groupBefore = static_cast<gid_t>(::setfsgid(group));
    // Each setfs call returns the previous id, which is kept for the restore below.
    const uid_t userBefore = static_cast<uid_t>(::setfsuid(user));
    const int fd = ::open(path, flags, mode);
    // Saved at once, since the restoring calls may change errno before the caller reads it.
    const int err = errno;
    ::setfsuid(userBefore);
    ::setfsgid(groupBefore);
    errno = err;
    return fd;
}

int giveUpThreadCapabilities() {
    __user_cap_header_struct header{};
    // Version 3 splits the sets over two 32-bit words, hence the zeroed array.
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;  // the calling thread
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    return ::syscall(SYS_capset, &header, none) == 0 ? 0 : -errno;
}

}  // namespace lf
