// How a program runs and ends: runProgram around the whole body, endProgram
// (orderly), breakEnd (Ctrl-C / Ctrl-Break while a line is typed). Every
// end, signals included, stops the tone, runs the programs' safety hooks
// (the beacon lifts its key), closes the files and restores the terminal.
#pragma once

#include <functional>

namespace lf {

[[noreturn]] void endProgram();
[[noreturn]] void breakEnd();

/// Runs a whole program: start-up checks, terminal set-up, `body`, and the
/// exit sequence for whichever end comes. `moduleName` is printed in reports
/// (padded to 8 characters). Returns the exit status for main.
int runProgram(const char* moduleName, const std::function<void()>& body);

}  // namespace lf
