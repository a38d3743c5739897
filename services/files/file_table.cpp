/*
 * Keeps the open text files in a table by number and moves bytes between their buffers and a disk
 * file, a device or the console. openTextFile enters a file in the table only once it is fully
 * open. Output then passes through putByte and flushBuffer, input through readChar, which atEnd
 * and readChars build on. Closing takes the file out of the table first and then lets finishFile
 * complete it, so a failure there leaves no entry behind.
 */
#include "services/files/file_table.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <new>

#include "services/files/console_file.h"
#include "services/files/replacement.h"
#include "services/files/text_file.h"
#include "services/ground/errno_error.h"

namespace lf {

namespace file_detail {

namespace {

// Indexed by file number, so slot 0 stays empty; a null slot is a number not in use.
std::array<std::unique_ptr<TextFile>, kMaxFileNumber + 1> gFiles;

// Hands the file to the caller and leaves the slot null. The number must have been checked
// already, as it is used as an index.
std::unique_ptr<TextFile> takeFile(std::int16_t number) {
    return std::move(gFiles[static_cast<std::size_t>(number)]);
}

void openInputDisk(TextFile& file, const ParsedName& parsed, const Site& site) {
    const HostName host = findHostName(parsed, RunTimeError::FileNotFound, site);
    if (!host.exists) raiseError(RunTimeError::FileNotFound, site);
    // Holds the descriptor until release() below, after the last check that can raise.
    Descriptor fd(fileOps().open(host.path.c_str(), kOpenReadFlags, 0));
    if (fd.get() < 0) raiseError(errorFromErrno(errno, RunTimeError::FileNotFound), site);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) raiseError(errorFromErrno(errno, RunTimeError::FileNotFound), site);
    // Opening a directory for reading succeeds, so it has to be caught here.
    if (S_ISDIR(info.st_mode)) raiseError(RunTimeError::PathFileAccessError, site);
    // readChar retries a read only after EINTR, so a read that finds no data yet must wait.
    clearNonBlocking(fd.get());
    // A character device named by a disk path is treated as a device too: its Ctrl-Z is data, and
    // its errors are device errors.
    file.isDevice = S_ISCHR(info.st_mode);
    file.fd = fd.release();
}

// A write that failed: the file leaves the table (its replacement removed)
// and the error ends the program.
[[noreturn]] void failFile(std::int16_t number, RunTimeError error, const Site& site) {
    // Out of the table before the error is raised, so closing all files later does not finish this
    // one again. The caller's TextFile reference is dead after this.
    std::unique_ptr<TextFile> file = takeFile(number);
    if (file->fd >= 0) fileOps().close(file->fd);
    if (file->replacing) dropReplacement(number);
    raiseError(error, site);
}

}  // namespace

// Null both for a number out of range and for one not open; the callers decide whether that is an
// error.
TextFile* openFile(std::int16_t number) {
    if (number < 1 || number > kMaxFileNumber) return nullptr;
    return gFiles[static_cast<std::size_t>(number)].get();
}

Failure flushBuffer(TextFile& file) {
    // An in-place file gathers its output in memory, and nothing reaches the descriptor here.
    if (file.inPlace) {
        file.inPlaceData.append(reinterpret_cast<const char*>(file.buffer.data()), file.bufferCount);
        file.bufferCount = 0;
        return std::nullopt;
    }
    std::size_t done = 0;
    // A write may take part of the buffer: if 200 of 512 bytes go, the next turn writes 312 from
    // offset 200. bufferCount is reset only when all are out.
    while (done < file.bufferCount) {
        const ssize_t n = fileOps().write(file.fd, file.buffer.data() + done, file.bufferCount - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return file.isDevice ? RunTimeError::DeviceIoError
                                 : errorFromErrno(errno, RunTimeError::PathFileAccessError);
        // No progress and no error counts as a failure, or the loop could go on for ever.
        if (n == 0) return file.isDevice ? RunTimeError::DeviceIoError : RunTimeError::DiskFull;
        done += static_cast<std::size_t>(n);
    }
    file.bufferCount = 0;
    return std::nullopt;
}

void putByte(TextFile& file, std::uint8_t byte, const Site& site) {
    if (file.usesConsole()) {
        screenByte(file, byte);
        return;
    }
    // Flushed before the byte is stored, so the store below stays inside the buffer.
    if (file.bufferCount == file.capacity())
        if (const Failure failure = flushBuffer(file)) failFile(file.number, *failure, site);
    file.buffer[file.bufferCount++] = byte;
    // A device gets every byte at once, its last at the end of the record.
    if (file.isDevice)
        if (const Failure failure = flushBuffer(file)) failFile(file.number, *failure, site);
}

// Gives the next byte as 0 to 255, or kNoByte at the end. Once the end is met moreData stays
// false, and later calls return at once without touching the file or the keyboard.
int readChar(TextFile& file, const Site& site) {
    if (!file.moreData) return kNoByte;
    // All buffered bytes are used up, so one key or one block is fetched.
    if (file.bufferPos == file.bufferCount) {
        if (file.usesConsole()) {
            const int key = keyboardByte(file);
            if (key == kNoByte) {
                file.moreData = false;
                return kNoByte;
            }
            // A key passes through the buffer like disk data, because atEnd puts back the byte it
            // has read.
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
    // Ctrl-Z ends a disk file even with bytes after it. From the console it does not get this far,
    // as keyboardByte has turned it into kNoByte.
    if (byte == kEndOfData && !file.isDevice) {
        --file.bufferPos;  // stays unread
        file.moreData = false;
        return kNoByte;
    }
    return byte;
}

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

}  // namespace file_detail

using namespace file_detail;

void openTextFile(const Text& name, std::int16_t number, FileMode mode, const Site& site) {
    // The order of the checks settles which error is reported when several apply: empty name,
    // malformed name, bad number, number in use.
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
    // Until the last line the file belongs to this function alone, so an error raised on the way
    // leaves the table as it was.
    file->number = number;
    file->mode = mode;
    file->fullName = parsed.fullName;
    file->kind = parsed.kind;

    // Output to a disk file that is already open under any number, for input or output, is
    // refused. Opening for input makes no such check, and devices may be open more than once.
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
            // Settled by the mode here, so the rest of the code meets the console as keyboard or
            // screen.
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
    // Closing a number that is not open is no error.
    if (openFile(number) == nullptr) return;
    // The number is free again even if finishing the file raises.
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

bool atEnd(std::int16_t number, const Site& site) {
    TextFile* file = openFile(number);
    if (file == nullptr) raiseError(RunTimeError::BadFileNameOrNumber, site);
    if (file->mode != FileMode::Input) raiseError(RunTimeError::BadFileMode, site);
    if (!file->moreData) return true;
    // The end shows only by reading on, so a byte is fetched and put back. At the keyboard this
    // waits for a key.
    if (readChar(*file, site) == kNoByte) return true;
    unreadChar(*file);
    return false;
}

Text readChars(std::int16_t count, std::int16_t number, const Site& site) {
    TextFile& file = fileForReading(number, site);
    // A count of 0 is allowed and gives an empty text.
    if (count < 0) raiseError(RunTimeError::IllegalFunctionCall, site);
    Text text;
    text.reserve(static_cast<std::size_t>(count));
    for (std::int16_t i = 0; i < count; ++i) {
        const int c = readChar(file, site);
        // There is no partial result: with 3 bytes left, a count of 5 raises at the fourth read.
        if (c == kNoByte) raiseError(RunTimeError::InputPastEndOfFile, site);
        text.push_back(static_cast<char>(c));
    }
    return text;
}

}  // namespace lf
