// The files the device services write for the user to read back (the port
// traces, the tone file): how their failures are reported.
#pragma once

#include <cstddef>
#include <string>

#include "services/ground/run_time_error.h"

namespace lf {

/// The run-time error for a failure to create an output file. A missing name
/// there means a missing directory, and a refusal is "Permission denied";
/// everything else as the errno table says.
RunTimeError createFailure(int err);

/// Writes all of `data` to an output file of ours (a trace, the tone file),
/// with one write(2) where the system allows, so a reader following the file
/// sees whole lines. A failure is raised as "Cannot write the `what`: ...".
void writeOutputFile(int fd, const std::string& what, const char* data, std::size_t size,
                     const Site& site = Site::current());

}  // namespace lf
