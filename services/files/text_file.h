// One open file of the table, as the file table, the replacement, the
// console file and the records share it, and its buffered byte access.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "services/files/file_table.h"
#include "services/files/filename.h"
#include "services/files/fileops.h"
#include "services/ground/run_time_error.h"

namespace lf::file_detail {

constexpr std::int16_t kMaxFileNumber = 255;
constexpr std::uint16_t kBlockSize = 512;  // disk transfers
constexpr std::uint16_t kDeviceBufferSize = 1;
constexpr std::uint8_t kLineFeed = 0x0A;
constexpr std::uint8_t kCarriageReturn = 0x0D;
constexpr std::uint8_t kEndOfData = 0x1A;  // Ctrl-Z
constexpr int kNoByte = -1;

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

inline void clearNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// O_NONBLOCK so a FIFO without a reader fails instead of hanging the open.
constexpr int kOpenReadFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
constexpr int kOpenWriteFlags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
/// The open file of `number`; nullptr when none (or out of range).
TextFile* openFile(std::int16_t number);
TextFile& fileForWriting(std::int16_t number, const Site& site);
TextFile& fileForReading(std::int16_t number, const Site& site);

/// The next byte, kNoByte at the end of the data.
int readChar(TextFile& file, const Site& site);
// The byte just read is still in the buffer, also right after a reload.
inline void unreadChar(TextFile& file) { --file.bufferPos; }
void putByte(TextFile& file, std::uint8_t byte, const Site& site);
Failure flushBuffer(TextFile& file);

}  // namespace lf::file_detail
