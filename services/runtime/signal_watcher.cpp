#include "services/runtime/signal_watcher.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "services/console/console.h"
#include "services/console/screen.h"
#include "services/console/keyboard.h"
#include "services/device/clock.h"
#include "services/device/guardian.h"
#include "services/device/ports.h"
#include "services/device/tone.h"
#include "services/ground/program_end.h"
#include "services/runtime/exit_sequence.h"
#include "services/runtime/last_resort_timer.h"
#include "services/runtime/safety_hook.h"

namespace lf {

namespace {

std::atomic<int> gTerminationSignal{0};
std::atomic<bool> gProgramRunning{false};
// A stop signal the program thread has still to carry out, the SIGCONTs the
// watcher has seen (and how many of them the program thread has answered),
// and the stops carried out so far.
std::atomic<unsigned> gContinues{0};
unsigned gContinuesAnswered = 0;
// SIGCONTs the watcher has taken, counted the moment it takes them: before
// it has drained what came with them, a continue already cancels a stop.
std::atomic<unsigned> gContinuesTaken{0};
std::atomic<unsigned> gStops{0};
// Whether SIGHUP asks for a reload rather than an end, and those asked for.
std::atomic<bool> gHangupReloads{false};
std::atomic<unsigned> gReloads{0};
// SIGUSR1s not yet answered: the traces open their files again (a log
// rotation moved them).
std::atomic<unsigned> gTraceReopens{0};
std::mutex gEndLock;
std::condition_variable gEnded;
bool gEndDone = false;

// How long the main thread gets to end in order after SIGTERM, SIGHUP or
// SIGQUIT before the watchdog makes the hardware safe itself: time the
// process runs, counted in slices; a slice in which it was stopped (a
// SIGCONT came) counts for nothing.
constexpr auto kOrderlyEndGrace = std::chrono::seconds(2);
constexpr auto kGraceSlice = std::chrono::milliseconds(50);
// How long a resumed program thread waits for the watcher to have taken
// the SIGCONT that resumed it, and whatever came while it was stopped. It
// waits that long only on a machine too loaded to run the watcher.
constexpr int kContinueWaitMs = 1000;
// How long a program thread about to stop itself leaves the watcher to count
// a continue it has just taken.
constexpr auto kWatcherCatchUp = std::chrono::milliseconds(2);

bool isStopSignal(int sig) { return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

bool asksReload(int sig) { return sig == SIGHUP && gHangupReloads.load(); }

// No terminal has a Ctrl-Break key: SIGINT stands for it, except where no key
// is read (LF_UNATTENDED). There it is the terminal's interrupt, or a kill
// -INT, and ends the program like the other terminating signals.
bool standsForBreak(int sig) { return sig == SIGINT && !unattended(); }

bool asksTraceReopen(int sig) { return sig == SIGUSR1; }

bool isTerminating(int sig) {
    return !standsForBreak(sig) && sig != SIGCONT && !isStopSignal(sig) && !asksReload(sig) && !asksTraceReopen(sig);
}

// A SIGCONT taken now, when one has come since the last look.
bool takeContinue() {
    sigset_t continues;
    sigemptyset(&continues);
    sigaddset(&continues, SIGCONT);
    const timespec now{};
    if (sigtimedwait(&continues, nullptr, &now) != SIGCONT) return false;
    gContinuesTaken.fetch_add(1);
    gContinues.fetch_add(1);
    return true;
}

// The program thread ends for the termination signal at its next check; when
// it has not done so within the grace time, this thread ends it. A stop in
// between (the program's own, or SIGSTOP from outside) is not the program's
// time to end: it ends in order after the continue.
void endInTime() {
    std::unique_lock<std::mutex> lock(gEndLock);
    auto ran = std::chrono::steady_clock::duration::zero();
    while (ran < kOrderlyEndGrace) {
        const auto before = std::chrono::steady_clock::now();
        if (gEnded.wait_for(lock, kGraceSlice, [] { return gEndDone; })) return;
        const auto took = std::chrono::steady_clock::now() - before;
        if (!takeContinue()) ran += took;
    }
    emergencyEnd(kExitStuck);
}

void signalWatcher(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGCHLD) {
            noteChildEnded();
            interruptSleeps();  // the program thread's next check starts a new guardian
            continue;
        }
        if (standsForBreak(sig)) {
            keyboard().push(Key::breakKey());
            continue;
        }
        if (sig == SIGCONT) {
            // A continue cancels a stop not yet carried out (the kernel keeps
            // a stop signal and a continue pending together never, so that
            // stop came first). Whatever came while the process was stopped
            // is taken before the program thread learns that it runs again:
            // a termination then ends it without keying or sounding first.
            // The stop is taken before the continue is counted: a program
            // thread that took the stop first sees the count change, one that
            // counted first finds no stop to take.
            (void)takeStopRequest();
            gContinuesTaken.fetch_add(1);
            // A last-resort kill armed before the stop counts from now.
            restartLastResortTimer();
            int ending = 0;
            const timespec now{};
            for (int more; (more = sigtimedwait(&set, nullptr, &now)) > 0;) {
                if (standsForBreak(more)) keyboard().push(Key::breakKey());
                else if (more == SIGCHLD) noteChildEnded();
                else if (asksReload(more)) gReloads.fetch_add(1);
                else if (asksTraceReopen(more)) gTraceReopens.fetch_add(1);
                else if (isStopSignal(more)) requestStop(more);
                else if (isTerminating(more) && ending == 0) ending = more;
            }
            if (ending != 0) gTerminationSignal.store(ending);
            gContinues.fetch_add(1);
            interruptSleeps();  // the program thread's wait looks at once
            if (ending == 0) continue;
            endInTime();
            return;
        }
        if (asksReload(sig)) {
            gReloads.fetch_add(1);
            interruptSleeps();
            continue;
        }
        if (asksTraceReopen(sig)) {
            gTraceReopens.fetch_add(1);
            continue;
        }
        if (isStopSignal(sig)) {
            // The program thread stops at its next check, between two
            // passes of a delay: key up, tone off, terminal back, stop.
            requestStop(sig);
            interruptSleeps();
            continue;
        }
        gTerminationSignal.store(sig);
        interruptSleeps();
        endInTime();
        return;
    }
}

bool continuePending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGCONT) == 1;
}

// The program thread's part of a stop signal: the transmitter and the tone
// are made quiet before the process stops, and come back after SIGCONT
// unless a termination came meanwhile.
void stopInOrder() {
    const unsigned continuesBefore = gContinues.load();
    const unsigned takenBefore = gContinuesTaken.load();
    if (takeStopRequest() == 0) return;
    runSafetyHook();
    toneDriver().suspend();
    restoreTerminal();
    // A continue that came while the station was made quiet cancels the
    // stop: stopping now would wait for a continue that has been and gone.
    // The watcher may have taken a continue and not yet counted it: under
    // the real-time policy this thread holds their shared CPU until it
    // sleeps, so it sleeps a moment first (the station is quiet already).
    std::this_thread::sleep_for(kWatcherCatchUp);
    // A continue the watcher has taken but not yet drained counts too. What
    // stays is the moment between this look and the stop itself, in which a
    // continue is discarded by the kernel when the stop comes.
    const bool continued = gContinuesTaken.load() != takenBefore || continuePending();
    // A termination that came during the stop sequence ends the program now,
    // in order: stopped, it would wait for a continue first. One that comes
    // between this look and the stop ends it in order after the continue.
    const bool ending = gTerminationSignal.load() != 0;
    // SIGSTOP rather than the signal itself: the kernel discards a stop
    // signal's default action in an orphaned process group (a program
    // started with setsid), and this stop is what the sender asked for.
    if (!continued && !ending) ::kill(::getpid(), SIGSTOP);
    // Resumed, or never stopped: what came with the continue is drained
    // before the station is keyed or sounded again.
    for (int waited = 0; waited < kContinueWaitMs && gContinues.load() == continuesBefore &&
                         gTerminationSignal.load() == 0;
         ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gContinuesAnswered = gContinues.load();
    gStops.fetch_add(1);
    if (const int sig = gTerminationSignal.load(); sig != 0) throw ProgramEnd{EndKind::Signal, 128 + sig};
    attachTerminalRenderer();  // raw mode again and the whole screen drawn
    toneDriver().resume();
}

// What checkTermination does while a program runs.
void answerPendingSignals() {
    if (!gProgramRunning.load()) return;
    keepGuardian();
    // Before the warnings: a file that cannot be opened again is one of them.
    if (gTraceReopens.exchange(0, std::memory_order_relaxed) != 0) reopenPortTraces();
    for (const std::string& warning : {takeNewTraceWarning(), takeGuardianWarning()}) {
        if (warning.empty()) continue;
        // On a line of its own, so the operator of an unattended station sees it.
        Screen& s = screen();
        if (s.cursorColumn() > 1) s.newLine();
        for (unsigned char c : warning) s.putChar(c);
        s.newLine();
    }
    if (const int sig = gTerminationSignal.load(std::memory_order_relaxed); sig != 0)
        throw ProgramEnd{EndKind::Signal, 128 + sig};
    if (stopRequested()) stopInOrder();
    if (const unsigned continues = gContinues.load(std::memory_order_relaxed); continues != gContinuesAnswered) {
        // Continued after a stop that was not ours (SIGSTOP): the shell may
        // have used the terminal meanwhile and changed its modes.
        gContinuesAnswered = continues;
        restoreTerminal();
        attachTerminalRenderer();
    }
}

}  // namespace

const sigset_t& answeredSignals() {
    static const sigset_t set = [] {
        sigset_t s;
        sigemptyset(&s);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF,
                        SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSYS, SIGTRAP, SIGSTKFLT, SIGTSTP, SIGTTIN, SIGTTOU,
                        SIGCONT})
            sigaddset(&s, sig);
        // The C library keeps the real-time signals below SIGRTMIN for itself.
        for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&s, sig);
        return s;
    }();
    return set;
}

const sigset_t& watchedSignals() {
    static const sigset_t set = [] {
        sigset_t s = answeredSignals();
        sigaddset(&s, SIGCHLD);
        return s;
    }();
    return set;
}

namespace {
std::atomic<bool> gWatcherStarted{false};
}  // namespace

void startSignalWatcher() {
    if (gWatcherStarted.exchange(true)) return;
    std::thread(signalWatcher, watchedSignals()).detach();
}

bool signalWatcherRunning() { return gWatcherStarted.load(); }

void startAnsweringSignals() {
    gProgramRunning.store(true);
    setTerminationCheck(answerPendingSignals);
}

void announceOrderlyEnd() {
    {
        std::lock_guard<std::mutex> lock(gEndLock);
        gEndDone = true;
    }
    gEnded.notify_all();
}

unsigned stopCount() { return gStops.load(); }

void answerHangupWithReload() { gHangupReloads.store(true); }

bool takeReloadRequest() { return gReloads.exchange(0) != 0; }

bool hangupReloads() { return gHangupReloads.load(); }

}  // namespace lf
