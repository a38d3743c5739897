// The signals a program answers: one watcher thread takes them all, and the
// program thread carries out what they ask at its next termination check
// (an end, a stop, a redraw after a continue). A program stuck past the
// grace time is ended from the watcher.
#pragma once

#include <signal.h>

namespace lf {

/// Every signal whose default action ends or stops the process, but the
/// faults (the crash handler's) and SIGKILL and SIGSTOP, which cannot be
/// caught; SIGCONT to redraw after a stop. SIGUSR1 ends nothing: the port
/// trace opens its file again (after a log rotation).
const sigset_t& answeredSignals();
/// What the watcher takes: the answered signals and SIGCHLD, by which the
/// guardian's end is learnt at once.
const sigset_t& watchedSignals();

/// Started once the port devices are open, so the watcher inherits what the
/// bus set up for its threads (direct port grants) and nothing it gave up
/// (privileges dropped after the grants). Starts one watcher at most.
void startSignalWatcher();

/// From now on the termination check answers what the watcher saw.
void startAnsweringSignals();

/// The program thread has ended in order: the watcher lets it exit.
void announceOrderlyEnd();

/// Stops carried out so far: a delay that sees it change was interrupted,
/// and sending goes on with the next element.
unsigned stopCount();

/// From now on SIGHUP no longer ends the program but asks it to read its
/// settings again (a service manager's reload): for a program that runs
/// unattended, with no terminal to hang up.
void answerHangupWithReload();
/// Whether a reload was asked for since the last call.
bool takeReloadRequest();
/// Whether SIGHUP asks for a reload (answerHangupWithReload was called).
bool hangupReloads();

/// Whether the watcher has started: until then the answered signals wait,
/// pending, for whoever takes them.
bool signalWatcherRunning();

}  // namespace lf
