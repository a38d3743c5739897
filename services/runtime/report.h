// The run-time error report: one line naming the error, the module and the
// call site, and the way it and the other last texts reach the screen.
#pragma once

#include <string>

#include "services/ground/program_end.h"
#include "services/ground/run_time_error.h"

namespace lf {

/// Writes the report line on standard output and ends the program with
/// `status`.
[[noreturn]] void runtimeErrorReport(RunTimeError error, CallSite site, const std::string& detail = {},
                                     int status = kExitError);

/// The module named in reports, padded or cut to 8 characters.
void setReportModuleName(const char* moduleName);
/// The report line alone, with the detail as a second line when given.
void writeReportLine(RunTimeError error, CallSite site, const std::string& detail);
/// Text after what the screen holds: bytes on a redirected standard output,
/// system text on the terminal.
void writeReportText(const std::string& bytes);
/// Text on the screen as the system's own console output writes it: a
/// carriage return goes back to column 1 and a line feed one row down.
void writeSystemText(const std::string& bytes);

}  // namespace lf
