/*
 * Turns argv into one outcome: a text printed, a refusal on standard error, or one run function
 * called. runCommandLine goes through the arguments left to right, matches them against the
 * program's table through findOption and remembers the chosen option with its value; no run
 * function is called until the loop has passed the last argument. Help, the usage line and the
 * refusals draw on that same table, so an option added to it appears in them without further
 * change.
 */
#include "services/runtime/command_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef LF_VERSION
// Must be a string literal when the build defines it, since versionText joins it to its neighbours
// by literal concatenation; the same holds for LF_DOC_DIR in helpText.
#define LF_VERSION "unknown"
#endif
#ifndef LF_DOC_DIR
#define LF_DOC_DIR "/usr/local/share/doc/lfbeacon"
#endif

namespace lf {

namespace {

constexpr const char* kHelp = "--help";
constexpr const char* kVersion = "--version";
constexpr const char* kHelpSummary = "show this help and exit";
constexpr const char* kVersionSummary = "show the program's name and version and exit";
constexpr std::size_t kOptionColumn = 14;    // where the options' summaries start
constexpr std::size_t kVariableColumn = 18;  // where the variables' summaries start

// False when the text could not all be written (a closed pipe, a full disk).
bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal that came before any byte was written is no failure: the same rest is tried
        // again. A return of 0 counts as failure below, as the loop might otherwise never end.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

constexpr std::size_t kWidth = 79;  // a terminal's 80 columns, the last left free

// "  NAME      summary", the summary wrapped at word ends below itself.
std::string entry(const std::string& name, const std::string& summary, std::size_t column) {
    std::string text = "  " + name;
    // Pads to the column as long as two spaces or more fit: with column 14, "--help" gets 6 spaces
    // and a name of 10 characters gets 2. From 11 characters on, two spaces follow the name and
    // the summary's first line starts further right.
    text += name.size() + 3 < column ? std::string(column - 2 - name.size(), ' ') : "  ";
    std::size_t width = text.size();
    std::size_t start = 0;
    bool first = true;  // follows the name's own spacing
    while (start < summary.size()) {
        std::size_t end = summary.find(' ', start);
        if (end == std::string::npos) end = summary.size();
        const std::string word = summary.substr(start, end - start);
        // The 1 is the space before the word. Words are not split: one too long for any line gets
        // its own and runs over the width.
        if (!first && width + 1 + word.size() > kWidth) {
            text += "\n" + std::string(column, ' ');
            width = column;
        } else if (!first) {
            text += ' ';
            ++width;
        }
        first = false;
        text += word;
        width += word.size();
        start = end + 1;
    }
    return text + "\n";
}

// Help and version go to standard output; one that cannot take them is a
// failure the shell should see (GNU: "write error", status 1).
int printed(const CommandLine& line, const std::string& text) {
    if (writeAll(STDOUT_FILENO, text)) return 0;
    // Saved at once, since building and writing the message may change errno.
    const int error = errno;
    (void)writeAll(STDERR_FILENO, std::string(line.program) + ": write error: " + std::strerror(error) + "\n");
    return 1;
}

int refused(const CommandLine& line, const std::string& why) {
    (void)writeAll(STDERR_FILENO, std::string(line.program) + ": " + why + "\n" + usageLine(line) + "\nTry '" +
                                      line.program + " --help' for more information.\n");
    return kExitUsage;
}

// The pointer leads into line.options itself, so runCommandLine can tell two options apart by
// comparing addresses. nullptr means the table has no such name.
const CommandOption* findOption(const CommandLine& line, const std::string& name) {
    for (const CommandOption& option : line.options)
        if (name == option.name) return &option;
    return nullptr;
}

}  // namespace

std::vector<std::string> optionNames(const CommandLine& line) {
    std::vector<std::string> names;
    for (const CommandOption& option : line.options) names.emplace_back(option.name);
    names.emplace_back(kHelp);
    names.emplace_back(kVersion);
    return names;
}

std::string usageLine(const CommandLine& line) {
    std::string choices;
    for (const std::string& name : optionNames(line)) {
        const CommandOption* option = findOption(line, name);
        const std::string shown = option && option->argument ? name + " " + option->argument : name;
        choices += (choices.empty() ? "" : " | ") + shown;
    }
    return std::string("Usage: ") + line.program + " [" + choices + "]";
}

std::string helpText(const CommandLine& line) {
    std::string text = usageLine(line) + "\n" + line.purpose + "\n\nOptions:\n";
    for (const CommandOption& option : line.options) {
        const std::string name = std::string(option.name) + (option.argument ? std::string(" ") + option.argument : "");
        text += entry(name, option.summary, kOptionColumn);
    }
    text += entry(kHelp, kHelpSummary, kOptionColumn);
    text += entry(kVersion, kVersionSummary, kOptionColumn);
    if (!line.variables.empty()) {
        text += "\nEnvironment:\n";
        for (const CommandVariable& variable : line.variables)
            text += entry(variable.name, variable.summary, kVariableColumn);
    }
    text += std::string("\nThe manual: man ") + line.program + ", and " LF_DOC_DIR "/README.md\nwith docs/ beside it.\n";
    return text;
}

std::string versionText(const CommandLine& line) {
    return std::string(line.program) + " " LF_VERSION "\n"
           "License GPLv3+: GNU GPL version 3 or later <https://gnu.org/licenses/gpl.html>.\n"
           "This is free software: you are free to change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n";
}

int runCommandLine(const CommandLine& line, int argc, const char* const* argv) {
    const CommandOption* chosen = nullptr;
    std::string value;
    bool optionsEnded = false;  // after "--" every argument is an operand
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnded) return refused(line, "takes no arguments: '" + argument + "'");
        if (argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (argument == kHelp) return printed(line, helpText(line));
        if (argument == kVersion) return printed(line, versionText(line));
        const std::size_t equals = argument.find('=');
        // Without '=' equals is npos and the name is the whole argument. "--x=12" gives the name
        // "--x" and later the value "12"; an argument without the two dashes is looked up whole,
        // '=' included.
        const std::string name = argument.substr(0, equals);
        const CommandOption* option = findOption(line, argument.starts_with("--") ? name : argument);
        const bool known = name == kHelp || name == kVersion || option != nullptr;
        // Catches "--help=x" as well, which the exact comparisons above let pass. An unknown name
        // goes on to be refused as unrecognized.
        if (argument.starts_with("--") && equals != std::string::npos && known && !(option && option->argument))
            return refused(line, "option '" + name + "' doesn't allow an argument");
        std::string given;
        if (option != nullptr && option->argument != nullptr) {
            if (equals != std::string::npos) {
                given = argument.substr(equals + 1);
            } else if (i + 1 < argc) {
                // Takes the next argument whatever it looks like, "--" and "--help" included; the
                // raised index keeps the loop from reading it again.
                given = argv[++i];
            } else {
                return refused(line, "option '" + name + "' requires an argument");
            }
        }
        if (option == nullptr) {
            if (argument.starts_with("--")) return refused(line, "unrecognized option '" + argument + "'");
            // A lone "-" is not an option here; it is refused below like any other operand.
            if (argument.size() > 1 && argument[0] == '-') return refused(line, "invalid option '" + argument + "'");
            return refused(line, "takes no arguments: '" + argument + "'");
        }
        // The same option may be repeated with the same value. Another option, or the same one
        // with a different value, is refused.
        if (chosen != nullptr && (chosen != option || given != value))
            return refused(line, std::string("options '") + chosen->name + "' and '" + option->name +
                                     "' cannot be combined");
        chosen = option;
        value = given;
    }
    // Reached only when no argument was refused. A command line of just "--" chooses nothing and
    // gets the plain run.
    return chosen != nullptr ? chosen->run(value) : line.run();
}

}  // namespace lf
