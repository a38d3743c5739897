// The last steps of every end: key up, files closed, tone off, the hold for
// a key after an error, the ports shut and the terminal restored.
#pragma once

#include "services/ground/program_end.h"

namespace lf {

/// The orderly end on the program thread; returns the exit status, which a
/// file that cannot be completed turns into an error's.
int exitSequence(EndKind kind, int status);

/// The station made quiet and the terminal given back, from whatever thread
/// or handler ends the program out of order: key up, files abandoned, tone
/// off, ports shut.
void quietStationAndRestoreTerminal();

/// The end from another thread when the program thread did not end in time:
/// the hardware made safe from there, then _exit(status).
[[noreturn]] void emergencyEnd(int status);

}  // namespace lf
