// The files the device services write for the user to read back (the port
// traces, the tone file): how their failures are reported.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "services/ground/run_time_error.h"

namespace lf {

/// The run-time error for a failure to create an output file. A missing name
/// there means a missing directory, and a refusal is "Permission denied";
/// everything else as the errno table says.
RunTimeError createFailure(int err);

/// What a file the environment names may be: a regular file, anything but a
/// FIFO or a socket, or anything (a stream meant for a FIFO).
enum class OutputKind { RegularOnly, NoFifo, Any };

/// Opens a file the environment names for output (with the user's rights,
/// openAsRealUser) without ever waiting: a FIFO nobody reads would hold the
/// program in open(2) with no signal answered. RegularOnly refuses all but a
/// regular file, NoFifo only FIFOs and sockets (a terminal, /dev/null pass).
/// A descriptor in blocking mode, or -1 with errno; `refused` tells a file of
/// the wrong kind from a failed open.
int openOutputFile(const char* path, int flags, mode_t mode, OutputKind kind, bool& refused);

/// What openOutputFile would meet, found without opening or creating the
/// file (for a check of the station): 0, or -1 with errno; `refused` tells a
/// file of the wrong kind. Judged with the real user's rights; a new file
/// needs a folder the user may write. `fifo` tells an existing FIFO.
int lookOutputFile(const char* path, OutputKind kind, bool& refused, bool& fifo);

/// Writes all of `data` to an output file of ours (a trace, the tone file),
/// with one write(2) where the system allows, so a reader following the file
/// sees whole lines. A failure is raised as "Cannot write the `what`: ...".
void writeOutputFile(int fd, const std::string& what, const char* data, std::size_t size,
                     const Site& site = Site::current());

}  // namespace lf
