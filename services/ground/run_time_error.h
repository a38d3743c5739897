// Run-time errors: the one way any service or program step reports a failure.
#pragma once

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>

namespace lf {

/// Error kinds; the numbers identify them and are never shown.
enum class RunTimeError : std::uint8_t {
    IllegalFunctionCall = 5,
    Overflow = 6,
    OutOfMemory = 7,
    DivisionByZero = 11,
    TypeMismatch = 13,
    OutOfStringSpace = 14,
    DeviceTimeout = 24,
    DeviceFault = 25,
    OutOfPaper = 27,
    BadFileNameOrNumber = 52,
    FileNotFound = 53,
    BadFileMode = 54,
    FileAlreadyOpen = 55,
    DeviceIoError = 57,
    DiskFull = 61,
    InputPastEndOfFile = 62,
    BadFileName = 64,
    TooManyFiles = 67,
    DeviceUnavailable = 68,
    PermissionDenied = 70,
    DiskNotReady = 71,
    DiskMediaError = 72,
    PathFileAccessError = 75,
    PathNotFound = 76,
};

/// The report text of an error; "Unprintable error" for a number without one.
const char* errorMessage(RunTimeError error);

using Site = std::source_location;

/// A call site as the report prints it: segment = hash of the source file name,
/// offset = source line, so a report leads a developer straight to the call.
struct CallSite {
    std::uint16_t segment = 0;
    std::uint16_t offset = 0;

    static CallSite from(const Site& site);
    /// "SSSS:OOOO", upper-case hexadecimal.
    std::string text() const;
};

/// What a device's refusal at open says of the device, so that a start-up
/// can wait for one that is not there yet and a service manager can retry a
/// busy one. `None` for every other error.
enum class DeviceProblem : std::uint8_t { None, Missing, NoAccess, Busy };

/// Thrown by every failing operation; caught only by runProgram, which reports
/// it through runtimeErrorReport. `detail` is an optional second line for the
/// user (which device, what to do); empty for the classic errors.
class ProgramError : public std::exception {
public:
    ProgramError(RunTimeError error, CallSite site, std::string detail = {},
                 DeviceProblem device = DeviceProblem::None);
    RunTimeError error() const { return error_; }
    CallSite site() const { return site_; }
    const std::string& detail() const { return detail_; }
    DeviceProblem device() const { return device_; }
    const char* what() const noexcept override;

private:
    RunTimeError error_;
    CallSite site_;
    std::string detail_;
    DeviceProblem device_;
};

/// Raise `error` at the caller's call site. Services take a `Site site =
/// Site::current()` parameter and pass it on, so the report names the call
/// in the program, not the line inside the service.
[[noreturn]] void raiseError(RunTimeError error, const Site& site = Site::current());
[[noreturn]] void raiseError(RunTimeError error, std::string detail, const Site& site = Site::current());
/// The same for a device's refusal at open.
[[noreturn]] void raiseDeviceError(RunTimeError error, DeviceProblem problem, std::string detail,
                                   const Site& site = Site::current());

}  // namespace lf
