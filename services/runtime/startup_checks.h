// What a program checks and sets up before anything else: its name for the
// reports, whether the console is redirected, the signals taken from every
// thread, the last-resort timer and the crash handler.
#pragma once

namespace lf {

/// `moduleName` is printed in reports (padded to 8 characters).
void startupChecks(const char* moduleName);

/// The run reports in lines on standard output (RunStyle::Lines): it is
/// then taken as redirected, whatever standard output is.
void reportInLines();
bool reportsInLines();

/// True when standard input or output is not the terminal (no hold at the end).
bool consoleRedirected();
/// True when standard output is not the terminal: reports go there as bytes.
bool stdoutRedirected();

}  // namespace lf
