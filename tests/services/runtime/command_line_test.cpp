/*
 * Drives runCommandLine with a small table of options and checks its status, its output and which
 * run it started. The runs only log themselves in gRuns and return statuses of their own, so a
 * test can tell which one was chosen and that its status was passed on. run() clears the log and
 * catches both standard streams for each call, so the cases do not affect each other.
 */
#include "services/runtime/command_line.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace lf {
namespace {

// What the table's runs were asked to do.
std::vector<std::string> gRuns;

int runPlain() {
    gRuns.push_back("plain");
    return 0;
}
int runFirst(const std::string&) {
    gRuns.push_back("first");
    return 11;
}
int runValue(const std::string& value) {
    gRuns.push_back("value " + value);
    return 12;
}

const CommandLine& table() {
    // The null second field marks an option that takes no value; "PID" is the name shown for the
    // value of the other. runPlain is used when no option picks a run.
    static const CommandLine line{
        "prog",
        "Does a thing.",
        {{"--first", nullptr, "the first way", runFirst}, {"--value", "PID", "a way with a value", runValue}},
        {{"LF_X", "a variable"}},
        runPlain,
    };
    return line;
}

struct Outcome {
    int status;
    std::string output;
    std::string errors;
};

std::string drain(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// runCommandLine with standard output and error caught in files.
Outcome run(std::vector<const char*> arguments) {
    // The first argument is the program name, as in argv.
    arguments.insert(arguments.begin(), "prog");
    gRuns.clear();
    // Text still buffered from before would otherwise land in the capture file.
    std::fflush(stdout);
    char outName[] = "/tmp/lf-cl-out-XXXXXX", errName[] = "/tmp/lf-cl-err-XXXXXX";
    // The names are removed at once; the files live on until their last descriptor is closed, so
    // nothing stays in /tmp even if a test fails.
    const int out = ::mkstemp(outName), err = ::mkstemp(errName);
    ::unlink(outName);
    ::unlink(errName);
    // The real streams are kept and put back before returning, so that the reports of the test
    // framework do not go into the capture files.
    const int savedOut = ::dup(STDOUT_FILENO), savedErr = ::dup(STDERR_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    const int status = runCommandLine(table(), static_cast<int>(arguments.size()), arguments.data());
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedOut);
    ::close(savedErr);
    return {status, drain(out), drain(err)};
}

TEST(CommandLine, ChoosesTheRunTheArgumentsAsk) {
    // Repeating an option without a value is harmless and runs it once. --help and --version win
    // over a run named before them, so all arguments are read before anything is started.
    struct Case {
        std::vector<const char*> arguments;
        int status;
        std::vector<std::string> runs;
    } cases[] = {
        {{}, 0, {"plain"}},
        {{"--"}, 0, {"plain"}},
        {{"--first"}, 11, {"first"}},
        {{"--first", "--first"}, 11, {"first"}},
        {{"--value", "42"}, 12, {"value 42"}},
        {{"--value=42"}, 12, {"value 42"}},
        {{"--value", "--first"}, 12, {"value --first"}},  // the value is taken whole
        {{"--first", "--help"}, 0, {}},
        {{"--value", "42", "--version"}, 0, {}},
    };
    for (const auto& c : cases) {
        const Outcome outcome = run(c.arguments);
        std::string name;
        for (const char* argument : c.arguments) name += std::string(argument) + " ";
        EXPECT_EQ(outcome.status, c.status) << name << outcome.errors;
        EXPECT_EQ(gRuns, c.runs) << name;
        EXPECT_EQ(outcome.errors, "") << name;
    }
}

TEST(CommandLine, RefusesWhatItDoesNotTakeAndRunsNothing) {
    // Shortened names such as --firs are refused, and after "--" even a known option counts as a
    // plain argument. A bad option that stands before --help is reported instead of the help.
    struct Case {
        std::vector<const char*> arguments;
        const char* why;
    } cases[] = {
        {{"--frist"}, "unrecognized option '--frist'"},
        {{"--firs"}, "unrecognized option '--firs'"},
        {{"-f"}, "invalid option '-f'"},
        {{"file"}, "takes no arguments: 'file'"},
        {{"--", "--first"}, "takes no arguments: '--first'"},
        {{"--first=yes"}, "option '--first' doesn't allow an argument"},
        {{"--version=2"}, "option '--version' doesn't allow an argument"},
        {{"--value"}, "option '--value' requires an argument"},
        {{"--first", "--value", "1"}, "options '--first' and '--value' cannot be combined"},
        {{"--value", "1", "--value", "2"}, "options '--value' and '--value' cannot be combined"},
        {{"--bogus", "--help"}, "unrecognized option '--bogus'"},
    };
    for (const auto& c : cases) {
        const Outcome outcome = run(c.arguments);
        EXPECT_EQ(outcome.status, kExitUsage) << c.why;
        EXPECT_TRUE(gRuns.empty()) << c.why;
        // A refusal writes to standard error only, so a caller reading the output gets nothing.
        EXPECT_EQ(outcome.output, "") << c.why;
        EXPECT_EQ(outcome.errors, std::string("prog: ") + c.why +
                                      "\nUsage: prog [--first | --value PID | --help | --version]\n"
                                      "Try 'prog --help' for more information.\n");
    }
}

TEST(CommandLine, HelpListsTheOptionsAndVariablesAndVersionNamesTheBuild) {
    const Outcome help = run({"--help"});
    EXPECT_EQ(help.output,
              "Usage: prog [--first | --value PID | --help | --version]\n"
              "Does a thing.\n"
              "\n"
              "Options:\n"
              "  --first     the first way\n"
              "  --value PID  a way with a value\n"
              "  --help      show this help and exit\n"
              "  --version   show the program's name and version and exit\n"
              "\n"
              "Environment:\n"
              "  LF_X            a variable\n"
              "\n"
              "The manual: man prog, and " LF_DOC_DIR "/README.md\n"
              "with docs/ beside it.\n");
    const Outcome version = run({"--version"});
    // Only the first line is compared; what follows it is left open.
    EXPECT_EQ(version.output.substr(0, version.output.find('\n')), "prog " LF_VERSION);
}

}  // namespace
}  // namespace lf
