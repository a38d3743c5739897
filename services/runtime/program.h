// How a program runs and ends: runProgram around the whole body, endProgram
// (orderly), breakEnd (Ctrl-C / Ctrl-Break while a line is typed). Every
// end, signals included, stops the tone, runs the programs' safety hooks
// (the beacon lifts its key), closes the files and restores the terminal.
#pragma once

#include <functional>

namespace lf {

[[noreturn]] void endProgram();
[[noreturn]] void breakEnd();

/// How a run meets its user: the program's screen and keys, or lines on
/// standard output with no key read, no hold for a key after an error and
/// no screen dump (a check that reports and ends).
enum class RunStyle { Screen, Lines };

/// Runs a whole program: start-up checks, terminal set-up, `body`, and the
/// exit sequence for whichever end comes. `moduleName` is printed in reports
/// (padded to 8 characters). Returns the exit status for main.
int runProgram(const char* moduleName, const std::function<void()>& body, RunStyle style = RunStyle::Screen);

}  // namespace lf
