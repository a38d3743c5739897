// The answer to a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT): the
// station made quiet, then the original signal's death.
#pragma once

namespace lf {

void installCrashHandler();

}  // namespace lf
