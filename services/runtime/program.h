// How a program runs and ends: runProgram around the whole body, endProgram
// (orderly), breakEnd (Ctrl-C / Ctrl-Break while a line is typed). Every
// end, signals included, stops the tone, runs the programs' safety hooks
// (the beacon lifts its key), closes the files and restores the terminal.
#pragma once

#include <functional>

#include "services/ground/run_time_error.h"

namespace lf {

[[noreturn]] void endProgram();
[[noreturn]] void breakEnd();

/// The program's own start-up is done (the beacon is on the air): from now on
/// a run-time error ends it with status 1, a fault a service manager may
/// restart. Before, a refused start-up ends with kExitConfig, or
/// kExitUnavailable for a busy or missing device.
void startUpComplete();

/// The exit status of a run-time error report, as the rule above says.
int errorExitStatus(const ProgramError& error);

/// How a run meets its user: the program's screen and keys, or lines on
/// standard output with no key read, no hold for a key after an error and
/// no screen dump (a check that reports and ends).
enum class RunStyle { Screen, Lines };

/// Runs a whole program: start-up checks, terminal set-up, `body`, and the
/// exit sequence for whichever end comes. `moduleName` is printed in reports
/// (padded to 8 characters). Returns the exit status for main.
int runProgram(const char* moduleName, const std::function<void()>& body, RunStyle style = RunStyle::Screen);

}  // namespace lf
