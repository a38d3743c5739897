// The command line of both programs, by the GNU conventions: --help and
// --version of every program, the program's own options from its table, and
// any other argument refused with the usage line and status 2 before
// anything is opened. Without arguments the program runs as it always has.
#pragma once

#include <string>
#include <vector>

namespace lf {

/// One option of a program's table.
struct CommandOption {
    const char* name;      // "--check"
    const char* argument;  // the value it takes, as --help names it ("PID"); nullptr: none
    const char* summary;   // what --help says of it, one line
    /// The whole run with this option, given its value ("" for none); its
    /// exit status.
    int (*run)(const std::string& value);
};

/// An environment variable as --help names it.
struct CommandVariable {
    const char* name;     // "LF_IO"
    const char* summary;  // one line
};

/// What a program's command line knows: its name, what --help says, its
/// own options (--help and --version come with every program) and how it
/// runs without arguments.
struct CommandLine {
    const char* program;  // "lfbeacon"
    const char* purpose;  // the lines of --help between the usage and the options
    std::vector<CommandOption> options;
    std::vector<CommandVariable> variables;
    int (*run)();         // without arguments
};

/// Exit status of a refused command line (GNU: 2, as for a wrong usage).
constexpr int kExitUsage = 2;

/// Runs the program as `argv` asks: prints help or version (status 0, or 1
/// when standard output cannot take them), runs an option's or the plain
/// run, or refuses the arguments on standard error with status kExitUsage.
/// --help and --version win wherever they stand, unless an argument before
/// them is refused; two different options of the table are refused. An
/// option with an argument takes it as the next argument or after "=".
int runCommandLine(const CommandLine& line, int argc, const char* const* argv);

/// "Usage: lfbeacon [--check | --help | --version]".
std::string usageLine(const CommandLine& line);
/// The whole --help text and the whole --version text.
std::string helpText(const CommandLine& line);
std::string versionText(const CommandLine& line);
/// Every option the program takes, --help and --version included.
std::vector<std::string> optionNames(const CommandLine& line);

}  // namespace lf
