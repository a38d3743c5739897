// The failures the host reports as errno values, in the terms of the run-time
// error table: the one mapping every service uses.
#pragma once

#include "services/ground/run_time_error.h"

namespace lf {

/// The run-time error for a failed system call's errno; `otherwise` for an
/// errno the table does not name.
RunTimeError errorFromErrno(int err, RunTimeError otherwise);

}  // namespace lf
