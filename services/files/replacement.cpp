#include "services/files/replacement.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "services/ground/errno_error.h"

namespace lf {

namespace file_detail {

namespace {

constexpr mode_t kNewFileMode = 0666;  // the umask takes its share
constexpr mode_t kPermissionBits = 07777;
constexpr int kReplacementAttempts = 100;
constexpr std::size_t kReplacementSuffixLength = 6;
constexpr std::size_t kMaxComponentLength = NAME_MAX;

// The replacement files' paths where a signal handler or the watchdog can
// reach them without allocating or locking: a fixed slot per file number,
// its path buffer made at the slot's first use and kept (a megabyte for all
// 255 numbers would count against the locked memory, and only file 1 is
// used).
struct ReplacementSlot {
    std::atomic<bool> live{false};
    char* path = nullptr;  // PATH_MAX bytes; read only while live
};
ReplacementSlot gReplacements[kMaxFileNumber + 1];

std::string replacementSuffix() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::uint64_t counter = 0;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t seed = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 20) ^
                         (static_cast<std::uint64_t>(::getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
    std::string suffix;
    for (std::size_t i = 0; i < kReplacementSuffixLength; ++i) {
        suffix.push_back(kAlphabet[seed % (sizeof kAlphabet - 1)]);
        seed /= sizeof kAlphabet - 1;
        seed ^= seed << 13;
    }
    return suffix;
}

// The directory of `target` and the name its replacements begin with,
// ".NAME.tmp".
std::pair<std::string, std::string> replacementPrefix(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    std::string base = target.substr(slash + 1);
    const std::size_t extra = 1 + 4 + kReplacementSuffixLength;  // "." ".tmp" suffix
    if (base.size() + extra > kMaxComponentLength) base.resize(kMaxComponentLength - extra);
    return {slash == 0 ? "/" : target.substr(0, slash), "." + base + ".tmp"};
}

// Replacements left by a save that was killed before its end are removed at
// the next save of the same file. One still being written by a running save
// is locked by it and stays.
void removeStaleReplacements(const std::string& target) {
    const auto [directory, prefix] = replacementPrefix(target);
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + kReplacementSuffixLength || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const int fd = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(::dirfd(dir), name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(dir);
}

// Creates ".NAME.tmpXXXXXX" beside `target`; returns 0 or the errno.
int createReplacement(TextFile& file, const std::string& target, std::optional<mode_t> keepMode) {
    const std::size_t slash = target.rfind('/');
    file.directoryPath = replacementPrefix(target).first;
    const std::string prefix = target.substr(0, slash + 1) + replacementPrefix(target).second;
    if (prefix.size() + kReplacementSuffixLength >= PATH_MAX) return ENAMETOOLONG;

    ReplacementSlot& slot = gReplacements[file.number];
    if (slot.path == nullptr) slot.path = new char[PATH_MAX];
    int fd = -1;
    for (int attempt = 0; attempt < kReplacementAttempts && fd < 0; ++attempt) {
        const std::string path = prefix + replacementSuffix();
        fd = fileOps().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, kNewFileMode);
        if (fd >= 0) {
            (void)::flock(fd, LOCK_EX | LOCK_NB);  // marks it as in use (removeStaleReplacements)
            std::memcpy(slot.path, path.c_str(), path.size() + 1);
        } else if (errno != EEXIST) {
            return errno;
        }
    }
    if (fd < 0) return EEXIST;
    if (keepMode && fileOps().fchmod(fd, *keepMode) != 0) {
        const int err = errno;
        fileOps().close(fd);
        fileOps().unlink(slot.path);
        return err;
    }
    file.fd = fd;
    file.replacing = true;
    file.targetPath = target;
    slot.live.store(true, std::memory_order_release);
    return 0;
}

Failure writeAllAt0(int fd, const std::string& bytes) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return errorFromErrno(errno, RunTimeError::PathFileAccessError);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = fileOps().write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errorFromErrno(errno, RunTimeError::PathFileAccessError);
        if (n == 0) return RunTimeError::DiskFull;
        done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// The old contents, when the descriptor may read them.
std::optional<std::string> readWhole(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    std::string bytes;
    char block[kBlockSize];
    for (;;) {
        const ssize_t n = fileOps().read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return bytes;
        bytes.append(block, static_cast<std::size_t>(n));
    }
}

// A file rewritten in place (hard links, another owner, a directory that
// takes no new file) must not lose its old contents either: the space for
// the new ones is reserved first, they are written over the old ones without
// cutting anything first, and on any failure the old contents are put back,
// into blocks the file still holds.
Failure commitInPlace(TextFile& file) {
    const std::string& fresh = file.inPlaceData;
    const std::optional<std::string> old = readWhole(file.fd);
    const off_t oldLength = old ? static_cast<off_t>(old->size()) : ::lseek(file.fd, 0, SEEK_END);
    const auto newLength = static_cast<off_t>(fresh.size());
    if (newLength > oldLength && fileOps().reserve(file.fd, oldLength, newLength - oldLength) != 0) {
        const Failure failure = errorFromErrno(errno, RunTimeError::PathFileAccessError);
        (void)fileOps().ftruncate(file.fd, oldLength);  // whatever the reservation added goes again
        return failure;
    }
    Failure failure = writeAllAt0(file.fd, fresh);
    if (!failure && newLength < oldLength && fileOps().ftruncate(file.fd, newLength) != 0)
        failure = errorFromErrno(errno, RunTimeError::PathFileAccessError);
    if (!failure && fileOps().fsync(file.fd) != 0 && errno != EINVAL)
        failure = errorFromErrno(errno, RunTimeError::DeviceIoError);
    if (failure && old) {
        (void)writeAllAt0(file.fd, *old);
        (void)fileOps().ftruncate(file.fd, oldLength);
        (void)fileOps().fsync(file.fd);
    }
    return failure;
}

Failure syncDirectory(const std::string& directory) {
    const int fd = fileOps().open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;  // a directory we may not read: the rename stands as it is
    const int result = fileOps().fsync(fd);
    const int err = errno;
    fileOps().close(fd);
    if (result != 0 && err != EINVAL) return errorFromErrno(err, RunTimeError::DeviceIoError);
    return std::nullopt;
}

}  // namespace

// Output goes into a new file that replaces the old one only once it is
// complete on the disk, so a full disk, an I/O error or a kill mid-write
// never costs the old contents. Where a rename would change more than the
// contents (another owner, hard links) or the directory refuses new files,
// the file is rewritten in place, cut at the first flush.
void openOutputDisk(TextFile& file, const ParsedName& parsed, const Site& site) {
    constexpr RunTimeError kOtherOpenFailure = RunTimeError::TooManyFiles;
    const HostName host = findHostName(parsed, kOtherOpenFailure, site);
    if (parsed.namesDirectory) raiseError(RunTimeError::PathFileAccessError, site);

    struct stat info {};
    bool exists = host.exists;
    if (exists && ::stat(host.path.c_str(), &info) != 0) {
        if (errno != ENOENT) raiseError(errorFromErrno(errno, kOtherOpenFailure), site);
        exists = false;  // a dangling link: the new file takes its place
    }
    if (!exists) {
        removeStaleReplacements(host.path);
        if (const int err = createReplacement(file, host.path, std::nullopt); err != 0)
            raiseError(errorFromErrno(err, kOtherOpenFailure), site);
        return;
    }
    if (S_ISDIR(info.st_mode)) raiseError(RunTimeError::PathFileAccessError, site);

    std::string target = host.path;
    struct stat link {};
    if (S_ISREG(info.st_mode) && ::lstat(host.path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(host.path.c_str(), resolved) == nullptr)
            raiseError(errorFromErrno(errno, kOtherOpenFailure), site);
        target = resolved;  // replace the file the link names, keep the link
    }

    if (S_ISREG(info.st_mode)) removeStaleReplacements(target);
    // Opened also when it will be replaced: the open asks the system whether
    // this file may be written (permissions, read-only media, locks).
    Descriptor fd(fileOps().open(target.c_str(), kOpenWriteFlags, 0));
    if (fd.get() < 0) raiseError(errorFromErrno(errno, kOtherOpenFailure), site);
    clearNonBlocking(fd.get());

    if (!S_ISREG(info.st_mode)) {
        file.isDevice = S_ISCHR(info.st_mode);
        file.fd = fd.release();
        return;
    }
    if (info.st_uid == ::geteuid() && info.st_nlink == 1) {
        const int err = createReplacement(file, target, info.st_mode & kPermissionBits);
        if (err == 0) return;
        if (err != EACCES && err != EPERM) raiseError(errorFromErrno(err, kOtherOpenFailure), site);
    }
    // In place: read access too, so the old contents can be put back
    // should the new ones not fit.
    Descriptor both(fileOps().open(target.c_str(), (kOpenWriteFlags & ~O_WRONLY) | O_RDWR, 0));
    if (both.get() >= 0) {
        clearNonBlocking(both.get());
        file.fd = both.release();
    } else {
        file.fd = fd.release();
    }
    file.inPlace = true;
}

Failure finishFile(TextFile& file) noexcept {
    Failure failure;
    if (file.mode == FileMode::Output && !file.usesConsole()) failure = flushBuffer(file);
    if (!failure && file.inPlace && file.fd >= 0) failure = commitInPlace(file);
    if (!file.replacing) {
        if (file.fd >= 0 && fileOps().close(file.fd) != 0 && !failure && file.mode == FileMode::Output &&
            errno != EINTR)
            failure = file.isDevice ? RunTimeError::DeviceIoError
                                    : errorFromErrno(errno, RunTimeError::PathFileAccessError);
        file.fd = -1;
        return failure;
    }

    ReplacementSlot& slot = gReplacements[file.number];
    if (!slot.live.load(std::memory_order_acquire)) {  // abandoned at a signal
        fileOps().close(file.fd);
        file.fd = -1;
        return std::nullopt;
    }
    if (!failure && fileOps().fsync(file.fd) != 0 && errno != EINVAL)
        failure = errorFromErrno(errno, RunTimeError::DeviceIoError);
    if (fileOps().close(file.fd) != 0 && !failure && errno != EINTR)
        failure = errorFromErrno(errno, RunTimeError::DeviceIoError);
    file.fd = -1;
    if (!failure && fileOps().rename(slot.path, file.targetPath.c_str()) != 0)
        failure = errorFromErrno(errno, RunTimeError::PathFileAccessError);
    if (failure) {
        if (slot.live.exchange(false)) fileOps().unlink(slot.path);
        return failure;
    }
    slot.live.store(false, std::memory_order_release);
    return syncDirectory(file.directoryPath);
}

void dropReplacement(std::int16_t number) noexcept {
    ReplacementSlot& slot = gReplacements[number];
    if (slot.live.exchange(false)) fileOps().unlink(slot.path);
}

}  // namespace file_detail

using namespace file_detail;

void abandonAllFilesAtSignal() noexcept {
    for (ReplacementSlot& slot : gReplacements)
        if (slot.live.exchange(false)) ::unlink(slot.path);
}

}  // namespace lf
