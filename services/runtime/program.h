// How a program ends: endProgram (orderly), breakEnd (Ctrl-C / Ctrl-Break while
// a line is typed), runtimeErrorReport (any failure), and the shared exit
// sequence. Every end, signals included, stops the tone, runs the programs'
// safety hooks (the beacon lifts its key), closes the files and restores the
// terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "services/ground/program_end.h"
#include "services/ground/run_time_error.h"

namespace lf {

[[noreturn]] void endProgram();
[[noreturn]] void breakEnd();
/// Writes the report line on standard output and ends the program.
[[noreturn]] void runtimeErrorReport(RunTimeError error, CallSite site, const std::string& detail = {});

/// A hook run at every end before the tone stops and files close: must be
/// quick and must not throw (the beacon writes its key-up byte here). It may
/// also run from the signal watchdog thread when the program is stuck.
void setSafetyHook(std::function<void()> hook);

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
