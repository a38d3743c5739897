// How a program ends: endProgram (orderly), breakEnd (Ctrl-C / Ctrl-Break while
// a line is typed), runtimeErrorReport (any failure), and the shared exit
// sequence. Every end, signals included, stops the tone, runs the programs'
// safety hooks (the beacon lifts its key), closes the files and restores the
// terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "services/runtime/error.h"

namespace lf {

enum class EndKind { Orderly, Break, Error, Signal };

/// Thrown by endProgram, breakEnd and runtimeErrorReport to unwind to
/// runProgram, which runs the exit sequence and returns the exit status.
struct ProgramEnd {
    EndKind kind;
    int status;
};

/// Exit statuses: 0 after endProgram and breakEnd, 1 after a run-time error
/// report or a failed start-up check, 128 + signal number after a signal.
constexpr int kExitOk = 0;
constexpr int kExitError = 1;

[[noreturn]] void endProgram();
[[noreturn]] void breakEnd();
/// Writes the report line on standard output and ends the program.
[[noreturn]] void runtimeErrorReport(RunTimeError error, CallSite site, const std::string& detail = {});

/// A hook run at every end before the tone stops and files close: must be
/// quick and must not throw (the beacon writes its key-up byte here). It may
/// also run from the signal watchdog thread when the program is stuck.
void setSafetyHook(std::function<void()> hook);

/// Checked by long-running loops (key waits, the beacon cycle): when a
/// terminating signal arrived, ends the program (status 128 + signal); when
/// a stop signal (SIGTSTP, SIGTTIN, SIGTTOU) arrived, runs the safety hook,
/// stops the tone, restores the terminal and stops the process, and after
/// SIGCONT draws the screen again and restarts the tone before returning.
void checkTermination();

/// Asks the program thread to stop as for the stop signal `sig` at its next
/// checkTermination (a terminal read or set-up from the background, which the
/// kernel would have answered with SIGTTIN or SIGTTOU). Async-signal-safe.
void requestStop(int sig) noexcept;

/// Stops carried out so far: a delay that sees it change was interrupted,
/// and sending goes on with the next element.
unsigned stopCount();

/// Runs a whole program: start-up checks, terminal set-up, `body`, and the
/// exit sequence for whichever end comes. `moduleName` is printed in reports
/// (padded to 8 characters). Returns the exit status for main.
int runProgram(const char* moduleName, const std::function<void()>& body);

/// True when standard input or output is not the terminal (no hold at the end).
bool consoleRedirected();

}  // namespace lf
