#include "services/runtime/program.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "services/console/screen.h"
#include "services/console/console.h"
#include "services/console/keyboard.h"
#include "services/device/ports.h"
#include "services/device/tone.h"
#include "services/files/fileops.h"
#include "services/files/file_table.h"

namespace lf {

namespace {

char gModuleName[9] = "        ";
bool gStdinRedirected = false;
bool gStdoutRedirected = false;
std::function<void()> gSafetyHook;
std::atomic<int> gTerminationSignal{0};
std::atomic<bool> gProgramRunning{false};
// A stop signal the program thread has still to carry out, the SIGCONTs the
// watcher has seen (and how many of them the program thread has answered),
// and the stops carried out so far.
std::atomic<unsigned> gContinues{0};
unsigned gContinuesAnswered = 0;
std::atomic<unsigned> gStops{0};
// Ends the process (SIGKILL) should a last-moment clean-up block, for
// instance on a lock held by the thread that faulted. Not alarm(): SIGALRM
// is a signal a user may send, answered like SIGTERM.
timer_t gLastResortTimer{};
bool gHaveLastResortTimer = false;
std::mutex gEndLock;
std::condition_variable gEnded;
bool gEndDone = false;

// How long the main thread gets to end in order after SIGTERM, SIGHUP or
// SIGQUIT before the watchdog makes the hardware safe itself.
constexpr auto kOrderlyEndGrace = std::chrono::seconds(2);
// How long a resumed program thread waits for the watcher to have seen the
// SIGCONT that resumed it, so the screen is not drawn twice.
constexpr int kContinueWaitMs = 100;

void armLastResortTimer(int seconds) noexcept {
    if (!gHaveLastResortTimer) return;
    struct itimerspec when {};
    when.it_value.tv_sec = seconds;
    ::timer_settime(gLastResortTimer, 0, &when, nullptr);
}

void writeStdout(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere left to report to
        done += static_cast<std::size_t>(n);
    }
}

// The report and the hold message reach the screen the way the system's own
// console output does: a carriage return goes back to column 1 and a line
// feed moves one row down, so CR LF is one line end.
void writeSystemText(const std::string& bytes) {
    Screen& s = screen();
    for (unsigned char c : bytes) {
        if (c == '\r') {
            if (s.cursorColumn() > Screen::kColumns) s.newLine();
            else s.setCursor(s.cursorRow(), 1);
        } else if (c == '\n') {
            s.newLine();
        } else {
            s.putChar(c);
        }
    }
}

void writeReportText(const std::string& bytes) {
    flushPendingOutput();  // what the screen holds comes before the report
    if (gStdoutRedirected || terminalFd() < 0) writeStdout(bytes);
    else writeSystemText(bytes);
}

void writeReportLine(RunTimeError error, CallSite site, const std::string& detail) {
    std::string line = "\r\n";
    line += errorMessage(error);
    line += " in module ";
    line += gModuleName;
    line += " at address ";
    line += site.text();
    line += "\r\n";
    if (!detail.empty()) line += detail + "\r\n";
    writeReportText(line);
}

void runSafetyHook() noexcept {
    if (!gSafetyHook) return;
    try {
        gSafetyHook();
    } catch (...) {
        // The hook is the last line of defence for the key line; an end is
        // already under way and must go on whatever it met.
    }
}

void dumpScreenIfAsked() noexcept {
    const char* path = std::getenv("LF_SCREEN_DUMP");
    if (!path || !*path) return;
    const std::string text = screen().dump() + "\n";
    const int fd = openAsRealUser(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
}

void holdForKey() {
    writeSystemText("\r\nHit any key to return to system");
    for (int i = 0; i < 200 * 1000; ++i) asm volatile("");  // the pause before the wait
    keyboard().flush();
    try {
        (void)keyboard().waitKey();
    } catch (const ProgramEnd&) {
        // End of input or a terminating signal during the hold: the program
        // is ending anyway.
    }
    writeSystemText("\r\n");
}

int exitSequence(EndKind kind, int status) {
    runSafetyHook();
    // Files first, as the report of a failed write belongs to this run: an
    // output file that cannot be completed keeps its old contents and ends
    // the program with the report and status 1.
    try {
        closeAllFiles();
    } catch (const ProgramError& e) {
        if (kind != EndKind::Error) writeReportLine(e.error(), e.site(), e.detail());
        // After a terminating signal the end stays that of the signal: no
        // hold (the terminal may be gone), and its status.
        if (kind != EndKind::Signal) {
            kind = EndKind::Error;
            status = kExitError;
        }
    }
    closeAllFilesAtExit();
    toneDriver().stop();
    if (const std::string trace = traceFailureReport(); !trace.empty()) writeReportText("\r\n" + trace + "\r\n");
    if ((kind == EndKind::Error || kind == EndKind::Break) && !consoleRedirected() && !unattended()) {
        try {
            holdForKey();
        } catch (const ProgramError&) {
            // A failure while waiting for the last key changes nothing now.
        }
    }
    portBus().shutdown();
    dumpScreenIfAsked();
    flushPendingOutput();
    restoreTerminal();
    return status;
}

// Emergency end from the watchdog thread: the main thread did not end in
// time, so make the hardware safe from here and leave.
[[noreturn]] void emergencyEnd(int status) {
    armLastResortTimer(2);  // should a lock held by the stuck thread block us
    reservePortsForThisThread();  // the stuck thread must not key again after the key-up
    runSafetyHook();
    abandonAllFilesAtSignal();
    toneDriver().stop();
    portBus().shutdown();
    restoreTerminal();
    ::_exit(status);
}

bool isStopSignal(int sig) { return sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

void signalWatcher(sigset_t set) {
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGINT) {
            // No terminal has a Ctrl-Break key: SIGINT stands for it.
            keyboard().push(Key::breakKey());
            continue;
        }
        if (sig == SIGCONT) {
            gContinues.fetch_add(1);
            continue;
        }
        if (isStopSignal(sig)) {
            // The program thread stops at its next check, between two
            // passes of a delay: key up, tone off, terminal back, stop.
            requestStop(sig);
            continue;
        }
        gTerminationSignal.store(sig);
        std::unique_lock<std::mutex> lock(gEndLock);
        if (!gEnded.wait_for(lock, kOrderlyEndGrace, [] { return gEndDone; })) emergencyEnd(128 + sig);
        return;
    }
}

void crashHandler(int sig) {
    // Best effort for a fault that should never happen: leave the key up, the
    // tone off, no half-written file and the terminal usable, then die with
    // the original signal. A fault inside a port write leaves the bus locked
    // by this very thread; the last-resort timer ends the process should the
    // clean-up block on it.
    armLastResortTimer(1);
    runSafetyHook();
    abandonAllFilesAtSignal();
    toneDriver().stop();
    portBus().shutdown();
    restoreTerminal();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Every signal whose default action ends or stops the process, but the
// faults (their handler is crashHandler) and SIGKILL and SIGSTOP, which
// cannot be caught; SIGCONT to redraw after a stop.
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

// Started once the port devices are open, so the watcher inherits what the
// bus set up for its threads (direct port grants) and nothing it gave up
// (privileges dropped after the grants).
void startSignalWatcher() {
    static bool started = false;
    if (started) return;
    started = true;
    std::thread(signalWatcher, answeredSignals()).detach();
}

void startupChecks(const char* moduleName) {
    std::snprintf(gModuleName, sizeof gModuleName, "%-8.8s", moduleName);
    gStdinRedirected = !::isatty(STDIN_FILENO);
    gStdoutRedirected = !::isatty(STDOUT_FILENO);

    // The answered signals are taken by one watcher thread; block them before
    // any other thread exists so every thread inherits the mask. One that
    // arrives before the watcher starts waits, pending, for it. A write to a
    // closed pipe still fails with EPIPE: its SIGPIPE stays pending on the
    // writing thread.
    pthread_sigmask(SIG_BLOCK, &answeredSignals(), nullptr);

    struct sigevent kill {};
    kill.sigev_notify = SIGEV_SIGNAL;
    kill.sigev_signo = SIGKILL;
    gHaveLastResortTimer = ::timer_create(CLOCK_MONOTONIC, &kill, &gLastResortTimer) == 0;

    struct sigaction crash {};
    crash.sa_handler = crashHandler;
    crash.sa_flags = SA_RESETHAND;
    sigemptyset(&crash.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &crash, nullptr);
}

}  // namespace

bool consoleRedirected() { return gStdinRedirected || gStdoutRedirected; }

void setSafetyHook(std::function<void()> hook) { gSafetyHook = std::move(hook); }

void endProgram() { requestEnd(EndKind::Orderly); }

void breakEnd() {
    announceBreak();
    requestEnd(EndKind::Break);
}

void runtimeErrorReport(RunTimeError error, CallSite site, const std::string& detail) {
    writeReportLine(error, site, detail);
    throw ProgramEnd{EndKind::Error, kExitError};
}

unsigned stopCount() { return gStops.load(); }

namespace {

// The program thread's part of a stop signal: the transmitter and the tone
// are made quiet before the process stops, and come back after SIGCONT.
void stopInOrder() {
    if (takeStopRequest() == 0) return;
    runSafetyHook();
    toneDriver().suspend();
    restoreTerminal();
    const unsigned continuesBefore = gContinues.load();
    // SIGSTOP rather than the signal itself: the kernel discards a stop
    // signal's default action in an orphaned process group (a program
    // started with setsid), and this stop is what the sender asked for.
    ::kill(::getpid(), SIGSTOP);
    for (int waited = 0; waited < kContinueWaitMs && gContinues.load() == continuesBefore; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gContinuesAnswered = gContinues.load();
    gStops.fetch_add(1);
    attachTerminalRenderer();  // raw mode again and the whole screen drawn
    toneDriver().resume();
}

// What checkTermination does while a program runs.
void answerPendingSignals() {
    if (!gProgramRunning.load()) return;
    if (const std::string warning = takeNewTraceWarning(); !warning.empty()) {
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

int runProgram(const char* moduleName, const std::function<void()>& body) {
    startupChecks(moduleName);
    gProgramRunning.store(true);
    setTerminationCheck(answerPendingSignals);
    toneDriver().setWaitCheck(checkTermination);
    EndKind kind = EndKind::Orderly;
    int status = kExitOk;
    try {
        try {
            attachTerminalRenderer();
            try {
                (void)portBus();  // a missing or refused device stops the start-up here
            } catch (...) {
                startSignalWatcher();  // the end, a hold included, must still answer signals
                throw;
            }
            startSignalWatcher();
            body();
            endProgram();
        } catch (const ProgramError& e) {
            runtimeErrorReport(e.error(), e.site(), e.detail());
        } catch (const std::bad_alloc&) {
            runtimeErrorReport(RunTimeError::OutOfStringSpace, CallSite{});
        } catch (const std::system_error& e) {
            // A resource the system would not give (a thread, a lock): still
            // an orderly end, with the key up and the files closed.
            const int code = e.code().value();
            runtimeErrorReport(code == EAGAIN || code == ENOMEM ? RunTimeError::OutOfMemory : RunTimeError::DeviceIoError,
                               CallSite{}, e.what());
        } catch (const std::exception& e) {
            // A fault of the program itself: no error number fits it.
            runtimeErrorReport(static_cast<RunTimeError>(0), CallSite{}, e.what());
        }
    } catch (const ProgramEnd& end) {
        kind = end.kind;
        status = end.status;
    }
    status = exitSequence(kind, status);
    {
        std::lock_guard<std::mutex> lock(gEndLock);
        gEndDone = true;
    }
    gEnded.notify_all();
    return status;
}

}  // namespace lf
