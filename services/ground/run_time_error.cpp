/*
 * Turns a failure into a thrown ProgramError and supplies the texts for reporting it. The raise
 * functions shorten the caller's source location to a CallSite before throwing, so the exception
 * holds two 16-bit numbers instead of a file name. The message is not stored: what() looks it up
 * from the error kind.
 */
#include "services/ground/run_time_error.h"

#include <cstdio>
#include <string_view>

namespace lf {

const char* errorMessage(RunTimeError error) {
    switch (error) {
        case RunTimeError::IllegalFunctionCall: return "Illegal function call";
        case RunTimeError::Overflow: return "Overflow";
        case RunTimeError::OutOfMemory: return "Out of memory";
        case RunTimeError::DivisionByZero: return "Division by zero";
        case RunTimeError::TypeMismatch: return "Type mismatch";
        case RunTimeError::OutOfStringSpace: return "Out of string space";
        case RunTimeError::DeviceTimeout: return "Device timeout";
        case RunTimeError::DeviceFault: return "Device fault";
        case RunTimeError::OutOfPaper: return "Out of paper";
        case RunTimeError::BadFileNameOrNumber: return "Bad file name or number";
        case RunTimeError::FileNotFound: return "File not found";
        case RunTimeError::BadFileMode: return "Bad file mode";
        case RunTimeError::FileAlreadyOpen: return "File already open";
        case RunTimeError::DeviceIoError: return "Device I/O error";
        case RunTimeError::DiskFull: return "Disk full";
        case RunTimeError::InputPastEndOfFile: return "Input past end of file";
        case RunTimeError::BadFileName: return "Bad file name";
        case RunTimeError::TooManyFiles: return "Too many files";
        case RunTimeError::DeviceUnavailable: return "Device unavailable";
        case RunTimeError::PermissionDenied: return "Permission denied";
        case RunTimeError::DiskNotReady: return "Disk not ready";
        case RunTimeError::DiskMediaError: return "Disk-media error";
        case RunTimeError::PathFileAccessError: return "Path/File access error";
        case RunTimeError::PathNotFound: return "Path not found";
    }
    // Reached when the value matches no enumerator, as after a cast from an arbitrary number.
    return "Unprintable error";
}

CallSite CallSite::from(const Site& site) {
    // FNV-1a over the file's base name: stable across build directories.
    std::string_view file = site.file_name();
    // Without a slash the name is hashed whole.
    if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    std::uint32_t hash = 2166136261u;
    // Unsigned, so a byte above 127 is not sign-extended into the upper bits of the hash.
    for (unsigned char c : file) {
        hash ^= c;
        hash *= 16777619u;
    }
    CallSite result;
    // Folds the upper half into the lower so that all 32 bits count: 0x12345678 gives 0x1234 ^
    // 0x5678 = 0x444C. Two file names can still share a segment.
    result.segment = static_cast<std::uint16_t>((hash >> 16) ^ (hash & 0xFFFFu));
    result.offset = static_cast<std::uint16_t>(site.line());
    return result;
}

std::string CallSite::text() const {
    // Four digits, a colon, four digits and the terminating null: exactly 10 bytes.
    char buffer[10];
    std::snprintf(buffer, sizeof buffer, "%04X:%04X", segment, offset);
    return buffer;
}

ProgramError::ProgramError(RunTimeError error, CallSite site, std::string detail, DeviceProblem device)
    : error_(error), site_(site), detail_(std::move(detail)), device_(device) {}

// Points to a string literal, so the text outlives the exception.
const char* ProgramError::what() const noexcept { return errorMessage(error_); }

void raiseError(RunTimeError error, const Site& site) { throw ProgramError(error, CallSite::from(site)); }

void raiseError(RunTimeError error, std::string detail, const Site& site) {
    throw ProgramError(error, CallSite::from(site), std::move(detail));
}

void raiseDeviceError(RunTimeError error, DeviceProblem problem, std::string detail, const Site& site) {
    throw ProgramError(error, CallSite::from(site), std::move(detail), problem);
}

}  // namespace lf
