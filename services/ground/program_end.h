// How an end travels from where it is asked for (a prompt's Ctrl-C, the end
// of redirected input, a pending signal) to the runtime, which carries it
// out: the services below the runtime raise it, the runtime acts on it.
#pragma once

namespace lf {

enum class EndKind { Orderly, Break, Error, Signal };

/// Thrown to unwind to the runtime's runProgram, which runs the exit
/// sequence and returns `status` as the exit status.
struct ProgramEnd {
    EndKind kind;
    int status;
};

/// Exit statuses: 0 after an orderly end and a break, 1 after a run-time
/// error report of a running program, 128 + signal number after a signal
/// ended in order, kExitStuck when the watchdog had to end a program that did
/// not end in time after a signal (a fault: a service manager restarts it).
/// A refused start-up says what a service manager should do: kExitConfig
/// (sysexits' EX_CONFIG) for settings that will fail again, kExitUnavailable
/// (EX_UNAVAILABLE) for a device that is busy or missing, which may heal.
constexpr int kExitOk = 0;
constexpr int kExitError = 1;
constexpr int kExitUnavailable = 69;
constexpr int kExitStuck = 70;
constexpr int kExitConfig = 78;

/// Ends the program as `kind` (Orderly or Break) says, with status 0.
[[noreturn]] void requestEnd(EndKind kind);

/// Checked by long waits (key waits, element waits, tone waits): runs what
/// the runtime installed, which ends the program after a terminating signal
/// and carries out a stop signal. Does nothing until one is installed.
void checkTermination();
void setTerminationCheck(void (*check)());

/// Asks the program thread to stop as for the stop signal `sig` at its next
/// checkTermination (a terminal read or set-up from the background, which the
/// kernel would have answered with SIGTTIN or SIGTTOU). Async-signal-safe.
void requestStop(int sig) noexcept;
/// The stop asked for, now taken (0: none).
int takeStopRequest() noexcept;
bool stopRequested() noexcept;

}  // namespace lf
