// Files named by the user or the environment are opened with the rights of
// the user who started the program, whatever the program itself holds.
#pragma once

#include <sys/types.h>

namespace lf {

/// open(2) with the file rights of the user who started the program: where
/// the process still holds more (setuid, setgid), the calling thread's
/// file-system ids are switched to the real ones for the call.
int openAsRealUser(const char* path, int flags, mode_t mode);

/// Gives up every capability of the calling thread. Capabilities belong to
/// each thread: one started before the program gives up its privileges keeps
/// the file capabilities it was started with unless it drops them itself.
/// Returns 0 or -errno.
int giveUpThreadCapabilities();

}  // namespace lf
