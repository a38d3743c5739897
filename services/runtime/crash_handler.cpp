#include "services/runtime/crash_handler.h"

#include <signal.h>

#include <initializer_list>

#include "services/runtime/exit_sequence.h"
#include "services/runtime/last_resort_timer.h"

namespace lf {

namespace {

void crashHandler(int sig) {
    // Best effort for a fault that should never happen: leave the key up, the
    // tone off, no half-written file and the terminal usable, then die with
    // the original signal. A fault inside a port write leaves the bus locked
    // by this very thread; the last-resort timer ends the process should the
    // clean-up block on it.
    armLastResortTimer(1);
    quietStationAndRestoreTerminal();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

void installCrashHandler() {
    struct sigaction crash {};
    crash.sa_handler = crashHandler;
    crash.sa_flags = SA_RESETHAND;
    sigemptyset(&crash.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &crash, nullptr);
}

}  // namespace lf
