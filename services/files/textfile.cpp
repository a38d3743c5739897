#include "services/files/textfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "services/console/screen.h"
#include "services/console/print.h"
#include "services/console/number_text.h"
#include "services/console/keyboard.h"
#include "services/console/number_syntax.h"
#include "services/ground/numeric.h"
#include "services/files/filename.h"
#include "services/files/fileops.h"

namespace lf {

namespace {

constexpr std::int16_t kMaxFileNumber = 255;
constexpr std::uint16_t kBlockSize = 512;  // disk transfers
constexpr std::uint16_t kDeviceBufferSize = 1;
constexpr std::uint8_t kQuote = 0x22;
constexpr std::uint8_t kComma = 0x2C;
constexpr std::uint8_t kBlank = 0x20;
constexpr std::uint8_t kTab = 0x09;
constexpr std::uint8_t kLineFeed = 0x0A;
constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::uint8_t kEndOfData = 0x1A;  // Ctrl-Z
constexpr std::uint8_t kNul = 0x00;
constexpr int kNoByte = -1;
constexpr mode_t kNewFileMode = 0666;  // the umask takes its share
constexpr mode_t kPermissionBits = 07777;
constexpr int kReplacementAttempts = 100;
constexpr std::size_t kReplacementSuffixLength = 6;
constexpr std::size_t kMaxComponentLength = NAME_MAX;

using Failure = std::optional<RunTimeError>;

struct TextFile {
    std::int16_t number = 0;
    FileMode mode = FileMode::Input;
    Text fullName;
    NameKind kind = NameKind::Disk;
    bool isDevice = false;
    int fd = -1;  // Disk and Null
    std::array<std::uint8_t, kBlockSize> buffer{};
    std::uint16_t bufferCount = 0;
    std::uint16_t bufferPos = 0;
    bool moreData = true;
    // Output written in place (see openOutputDisk): the new contents are
    // kept here and put over the old ones only at the close.
    bool inPlace = false;
    std::string inPlaceData;
    // Output into a replacement file, renamed over targetPath at the close;
    // its own path lives in gReplacements[number].
    bool replacing = false;
    std::string targetPath;
    std::string directoryPath;
    bool lineFeedPending = false;      // keyboard: the LF that follows Enter's CR
    bool afterCarriageReturn = false;  // screen: the last byte written was CR

    std::uint16_t capacity() const { return isDevice ? kDeviceBufferSize : kBlockSize; }
    bool usesConsole() const {
        return kind == NameKind::Keyboard || kind == NameKind::Screen || kind == NameKind::Console;
    }
};

// The replacement files' paths where a signal handler or the watchdog can
// reach them without allocating or locking: a fixed slot per file number.
struct ReplacementSlot {
    std::atomic<bool> live{false};
    char path[PATH_MAX];
};
ReplacementSlot gReplacements[kMaxFileNumber + 1];

std::array<std::unique_ptr<TextFile>, kMaxFileNumber + 1> gFiles;

TextFile* openFile(std::int16_t number) {
    if (number < 1 || number > kMaxFileNumber) return nullptr;
    return gFiles[static_cast<std::size_t>(number)].get();
}

std::unique_ptr<TextFile> takeFile(std::int16_t number) {
    return std::move(gFiles[static_cast<std::size_t>(number)]);
}

// A descriptor that is closed unless handed on.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) fileOps().close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

void clearNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// O_NONBLOCK so a FIFO without a reader fails instead of hanging the open.
constexpr int kOpenReadFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
constexpr int kOpenWriteFlags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

void openInputDisk(TextFile& file, const ParsedName& parsed, const Site& site) {
    const HostName host = findHostName(parsed, RunTimeError::FileNotFound, site);
    if (!host.exists) raiseError(RunTimeError::FileNotFound, site);
    Descriptor fd(fileOps().open(host.path.c_str(), kOpenReadFlags, 0));
    if (fd.get() < 0) raiseError(errorFromErrno(errno, RunTimeError::FileNotFound), site);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) raiseError(errorFromErrno(errno, RunTimeError::FileNotFound), site);
    if (S_ISDIR(info.st_mode)) raiseError(RunTimeError::PathFileAccessError, site);
    clearNonBlocking(fd.get());
    file.isDevice = S_ISCHR(info.st_mode);
    file.fd = fd.release();
}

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

Failure flushBuffer(TextFile& file) {
    if (file.inPlace) {
        file.inPlaceData.append(reinterpret_cast<const char*>(file.buffer.data()), file.bufferCount);
        file.bufferCount = 0;
        return std::nullopt;
    }
    std::size_t done = 0;
    while (done < file.bufferCount) {
        const ssize_t n = fileOps().write(file.fd, file.buffer.data() + done, file.bufferCount - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return file.isDevice ? RunTimeError::DeviceIoError
                                 : errorFromErrno(errno, RunTimeError::PathFileAccessError);
        if (n == 0) return file.isDevice ? RunTimeError::DeviceIoError : RunTimeError::DiskFull;
        done += static_cast<std::size_t>(n);
    }
    file.bufferCount = 0;
    return std::nullopt;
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

// Writes what is left, makes a replacement durable and puts it in place, and
// lets the descriptor go. On a failure the replacement is removed, so the
// old file stays as it was.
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

// A write that failed: the file leaves the table (its replacement removed)
// and the error ends the program.
[[noreturn]] void failFile(std::int16_t number, RunTimeError error, const Site& site) {
    std::unique_ptr<TextFile> file = takeFile(number);
    ReplacementSlot& slot = gReplacements[number];
    if (file->fd >= 0) fileOps().close(file->fd);
    if (file->replacing && slot.live.exchange(false)) fileOps().unlink(slot.path);
    raiseError(error, site);
}

void putByte(TextFile& file, std::uint8_t byte, const Site& site) {
    if (file.usesConsole()) {
        // The screen starts a new line for CR and again for LF: a record's
        // line end shows as one.
        if (!(byte == kLineFeed && file.afterCarriageReturn)) writeChar(byte);
        file.afterCarriageReturn = byte == kCarriageReturn;
        return;
    }
    if (file.bufferCount == file.capacity())
        if (const Failure failure = flushBuffer(file)) failFile(file.number, *failure, site);
    file.buffer[file.bufferCount++] = byte;
    // A device gets every byte at once, its last at the end of the record.
    if (file.isDevice)
        if (const Failure failure = flushBuffer(file)) failFile(file.number, *failure, site);
}

// The next key as file bytes: Enter gives CR LF, as a line on disk ends;
// Ctrl-Z ends the data, as at the DOS console, since nothing else could.
int keyboardByte(TextFile& file) {
    if (file.lineFeedPending) {
        file.lineFeedPending = false;
        return kLineFeed;
    }
    for (;;) {
        const Key key = keyboard().waitKey();
        if (key.ctrlBreak || key.code == 0) continue;  // no character code
        if (key.code == kEndOfData) return kNoByte;
        if (key.code == kCarriageReturn) file.lineFeedPending = true;
        return key.code;
    }
}

int readChar(TextFile& file, const Site& site) {
    if (!file.moreData) return kNoByte;
    if (file.bufferPos == file.bufferCount) {
        if (file.usesConsole()) {
            const int key = keyboardByte(file);
            if (key == kNoByte) {
                file.moreData = false;
                return kNoByte;
            }
            file.buffer[0] = static_cast<std::uint8_t>(key);
            file.bufferCount = 1;
        } else {
            ssize_t n;
            do {
                n = fileOps().read(file.fd, file.buffer.data(), file.capacity());
            } while (n < 0 && errno == EINTR);
            if (n < 0)
                raiseError(file.isDevice ? RunTimeError::DeviceIoError
                                         : errorFromErrno(errno, RunTimeError::PathFileAccessError),
                           site);
            if (n == 0) {
                file.moreData = false;
                return kNoByte;
            }
            file.bufferCount = static_cast<std::uint16_t>(n);
        }
        file.bufferPos = 0;
    }
    const std::uint8_t byte = file.buffer[file.bufferPos++];
    if (byte == kEndOfData && !file.isDevice) {
        --file.bufferPos;  // stays unread
        file.moreData = false;
        return kNoByte;
    }
    return byte;
}

// The byte just read is still in the buffer, also right after a reload.
void unreadChar(TextFile& file) { --file.bufferPos; }

TextFile& fileForWriting(std::int16_t number, const Site& site) {
    TextFile* file = openFile(number);
    if (file == nullptr) raiseError(RunTimeError::BadFileNameOrNumber, site);
    if (file->mode != FileMode::Output) raiseError(RunTimeError::BadFileMode, site);
    return *file;
}

TextFile& fileForReading(std::int16_t number, const Site& site) {
    TextFile* file = openFile(number);
    if (file == nullptr) raiseError(RunTimeError::BadFileNameOrNumber, site);
    if (file->mode != FileMode::Input) raiseError(RunTimeError::InputPastEndOfFile, site);
    return *file;
}

struct Field {
    Text bytes;
    bool quoted = false;
};

// After a field that did not end at a comma: blanks, then one comma or one
// line end (CR with the LF after it) go with it.
void finishField(TextFile& file, const Site& site) {
    int c;
    do {
        c = readChar(file, site);
    } while (c == kBlank);
    if (c == kNoByte || c == kComma) return;
    if (c == kCarriageReturn) {
        if (readChar(file, site) == kLineFeed) return;
        if (file.moreData) unreadChar(file);
        return;
    }
    unreadChar(file);
}

Field readField(TextFile& file, bool numberTarget, const Site& site) {
    int c;
    do {
        c = readChar(file, site);
    } while (c == kBlank);
    if (c == kNoByte) raiseError(RunTimeError::InputPastEndOfFile, site);

    Field field;
    bool endedAtComma = false;
    if (!numberTarget && c == kQuote) {
        field.quoted = true;
        while ((c = readChar(file, site)) != kNoByte && c != kQuote) field.bytes.push_back(static_cast<char>(c));
    } else {
        bool afterLineFeed = false;
        for (; c != kNoByte; c = readChar(file, site)) {
            if (c == kComma) {
                endedAtComma = true;
                break;
            }
            if (c == kBlank && numberTarget) {
                unreadChar(file);
                break;
            }
            if (c == kCarriageReturn && !afterLineFeed) {
                unreadChar(file);
                break;
            }
            const bool lineFeed = c == kLineFeed;
            const bool dropped = c == kCarriageReturn || c == kNul || (lineFeed && !numberTarget);
            afterLineFeed = lineFeed;
            if (!dropped) field.bytes.push_back(static_cast<char>(c));
        }
    }
    if (!endedAtComma) finishField(file, site);
    return field;
}

Text fieldText(const Field& field) {
    if (field.quoted) return field.bytes;
    const Text& bytes = field.bytes;
    std::size_t first = 0;
    while (first < bytes.size() && (bytes[first] == kBlank || bytes[first] == kTab || bytes[first] == kLineFeed))
        ++first;
    std::size_t last = bytes.size();
    while (last > first && bytes[last - 1] == kBlank) --last;
    return bytes.substr(first, last - first);
}

Text withoutNumberBlanks(Text t) {
    if (!t.empty() && t.front() == ' ') t.erase(0, 1);
    if (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

}  // namespace

void openTextFile(const Text& name, std::int16_t number, FileMode mode, const Site& site) {
    if (name.empty()) raiseError(RunTimeError::BadFileNameOrNumber, site);
    const ParsedName parsed = parseFileName(name, site);
    if (number < 1 || number > kMaxFileNumber) raiseError(RunTimeError::BadFileNameOrNumber, site);
    if (openFile(number) != nullptr) raiseError(RunTimeError::FileAlreadyOpen, site);

    std::unique_ptr<TextFile> file;
    try {
        file = std::make_unique<TextFile>();
    } catch (const std::bad_alloc&) {
        raiseError(RunTimeError::OutOfMemory, site);
    }
    file->number = number;
    file->mode = mode;
    file->fullName = parsed.fullName;
    file->kind = parsed.kind;

    if (mode == FileMode::Output && parsed.kind == NameKind::Disk)
        for (const auto& other : gFiles)
            if (other && !other->isDevice && other->kind == NameKind::Disk && other->fullName == parsed.fullName)
                raiseError(RunTimeError::FileAlreadyOpen, site);

    switch (parsed.kind) {
        case NameKind::Keyboard:
            if (mode == FileMode::Output) raiseError(RunTimeError::BadFileMode, site);
            file->isDevice = true;
            break;
        case NameKind::Screen:
            if (mode == FileMode::Input) raiseError(RunTimeError::BadFileMode, site);
            file->isDevice = true;
            break;
        case NameKind::Console:
            file->kind = mode == FileMode::Input ? NameKind::Keyboard : NameKind::Screen;
            file->isDevice = true;
            break;
        case NameKind::Null: {
            const int fd = fileOps().open("/dev/null", mode == FileMode::Input ? kOpenReadFlags : kOpenWriteFlags, 0);
            if (fd < 0) raiseError(RunTimeError::DeviceUnavailable, site);
            file->fd = fd;
            file->isDevice = true;
            break;
        }
        case NameKind::Disk:
            if (mode == FileMode::Input)
                openInputDisk(*file, parsed, site);
            else
                openOutputDisk(*file, parsed, site);
            break;
    }
    gFiles[static_cast<std::size_t>(number)] = std::move(file);
}

void closeTextFile(std::int16_t number, const Site& site) {
    if (openFile(number) == nullptr) return;
    const std::unique_ptr<TextFile> file = takeFile(number);
    if (const Failure failure = finishFile(*file)) raiseError(*failure, site);
}

void closeAllFiles(const Site& site) {
    // Every file gets its close even when an earlier one fails; the first
    // failure is the one reported.
    Failure first;
    for (std::int16_t number = 1; number <= kMaxFileNumber; ++number) {
        if (openFile(number) == nullptr) continue;
        const std::unique_ptr<TextFile> file = takeFile(number);
        const Failure failure = finishFile(*file);
        if (failure && !first) first = failure;
    }
    if (first) raiseError(*first, site);
}

void closeAllFilesAtExit() noexcept {
    for (std::int16_t number = 1; number <= kMaxFileNumber; ++number) {
        if (openFile(number) == nullptr) continue;
        const std::unique_ptr<TextFile> file = takeFile(number);
        (void)finishFile(*file);  // a failed commit has removed its replacement: the old file stands
    }
}

void abandonAllFilesAtSignal() noexcept {
    for (ReplacementSlot& slot : gReplacements)
        if (slot.live.exchange(false)) ::unlink(slot.path);
}

void writeRecord(std::int16_t number, const std::vector<RecordItem>& items, const Site& site) {
    TextFile& file = fileForWriting(number, site);
    const auto putText = [&](const Text& t) {
        for (char c : t) putByte(file, static_cast<std::uint8_t>(c), site);
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (const Text* text = std::get_if<Text>(&items[i])) {
            putByte(file, kQuote, site);
            putText(*text);  // an inner quote goes out as it is
            putByte(file, kQuote, site);
        } else if (const float* single = std::get_if<float>(&items[i])) {
            putText(recordNumberText(*single));
        } else {
            putText(recordNumberText(std::get<std::int16_t>(items[i])));
        }
        if (i + 1 < items.size()) putByte(file, kComma, site);
    }
    putByte(file, kCarriageReturn, site);
    putByte(file, kLineFeed, site);
}

Text readItemText(std::int16_t number, const Site& site) {
    TextFile& file = fileForReading(number, site);
    Text text = fieldText(readField(file, false, site));
    checkTextLength(text, site);
    return text;
}

float readItemSingle(std::int16_t number, const Site& site) {
    TextFile& file = fileForReading(number, site);
    return toSingle(numberValue(readField(file, true, site).bytes, site), site);
}

std::int16_t readItemInteger(std::int16_t number, const Site& site) {
    TextFile& file = fileForReading(number, site);
    return roundToInteger(numberValue(readField(file, true, site).bytes, site), site);
}

bool atEnd(std::int16_t number, const Site& site) {
    TextFile* file = openFile(number);
    if (file == nullptr) raiseError(RunTimeError::BadFileNameOrNumber, site);
    if (file->mode != FileMode::Input) raiseError(RunTimeError::BadFileMode, site);
    if (!file->moreData) return true;
    if (readChar(*file, site) == kNoByte) return true;
    unreadChar(*file);
    return false;
}

Text readChars(std::int16_t count, std::int16_t number, const Site& site) {
    TextFile& file = fileForReading(number, site);
    if (count < 0) raiseError(RunTimeError::IllegalFunctionCall, site);
    Text text;
    text.reserve(static_cast<std::size_t>(count));
    for (std::int16_t i = 0; i < count; ++i) {
        const int c = readChar(file, site);
        if (c == kNoByte) raiseError(RunTimeError::InputPastEndOfFile, site);
        text.push_back(static_cast<char>(c));
    }
    return text;
}

Text recordNumberText(float value) { return withoutNumberBlanks(numberText(value)); }

Text recordNumberText(std::int16_t value) { return withoutNumberBlanks(numberText(value)); }

}  // namespace lf
