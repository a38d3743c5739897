// The programs' command lines as a shell user meets them: --help and
// --version answer and end, anything else is refused, and neither opens a
// device nor keys.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace lf::test {
namespace {

struct OptionCase {
    const char* program;
    std::vector<std::string> arguments;
    int status;
    const char* output;  // a line standard output starts with ("": none at all)
    const char* errors;  // the first line of standard error ("": none at all)
};

// A station that keys a real parallel port as soon as its bus is built: a
// device opened or a byte written would leave the trace file behind, and
// the mapped device does not exist, so even the attempt stops the program
// with a report on standard output.
ProcessOptions armedStation(const TempDir& dir, const OptionCase& c) {
    dir.write("LFKY.CFG", "\" TEST\",1325,132,175000,13,890,888,5,0,0\r\n");
    ProcessOptions options = inDirectory(
        dir, {"LF_IO=ppdev", "LF_PARPORT=378:" + dir.file("parport0"), "LF_TONE=wav:" + dir.file("tone.wav"),
              "LF_TRACE=" + dir.file("trace"), "LF_SCREEN_DUMP=" + dir.file("screen")});
    options.arguments = c.arguments;
    options.timeoutSeconds = 10;
    return options;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(CommandLine, OptionsAnswerAndEndWithoutOpeningAnything) {
    const OptionCase cases[] = {
        {"lfbeacon", {"--help"}, 0, "Usage: lfbeacon [", ""},
        {"lfbeacon", {"--version"}, 0, "lfbeacon " LF_VERSION, ""},
        {"lftune", {"--help"}, 0, "Usage: lftune [", ""},
        {"lftune", {"--version"}, 0, "lftune " LF_VERSION, ""},
        // GNU: --help and --version win over what follows them.
        {"lfbeacon", {"--version", "--nonsense"}, 0, "lfbeacon " LF_VERSION, ""},
        {"lftune", {"--help", "x"}, 0, "Usage: lftune [", ""},
        // Refused, with the reason, the usage line and where to read on.
        {"lfbeacon", {"-h"}, 2, "", "lfbeacon: invalid option '-h'"},
        {"lfbeacon", {"--hlep"}, 2, "", "lfbeacon: unrecognized option '--hlep'"},
        {"lfbeacon", {"--he"}, 2, "", "lfbeacon: unrecognized option '--he'"},
        {"lfbeacon", {"--help=all"}, 2, "", "lfbeacon: option '--help' doesn't allow an argument"},
        {"lfbeacon", {"LFKY.CFG"}, 2, "", "lfbeacon: takes no arguments: 'LFKY.CFG'"},
        {"lfbeacon", {"--", "--help"}, 2, "", "lfbeacon: takes no arguments: '--help'"},
        {"lfbeacon", {"--nonsense", "--help"}, 2, "", "lfbeacon: unrecognized option '--nonsense'"},
        {"lfbeacon", {""}, 2, "", "lfbeacon: takes no arguments: ''"},
        {"lftune", {"-v"}, 2, "", "lftune: invalid option '-v'"},
        {"lftune", {"175000"}, 2, "", "lftune: takes no arguments: '175000'"},
        {"lftune", {"--check"}, 2, "", "lftune: unrecognized option '--check'"},
    };
    for (const OptionCase& c : cases) {
        TempDir dir;
        const std::string name = std::string(c.program) + " " + (c.arguments.empty() ? "" : c.arguments[0]);
        const ProcessResult result = runProcess(programPath(c.program), armedStation(dir, c));
        ASSERT_FALSE(result.timedOut) << name;
        EXPECT_EQ(result.status, c.status) << name << ": " << result.output << result.errors;
        if (*c.output) {
            EXPECT_EQ(result.output.rfind(c.output, 0), 0u) << name << ": " << result.output;
        } else {
            EXPECT_EQ(result.output, "") << name;
        }
        if (*c.errors) {
            const std::string program = c.program;
            EXPECT_EQ(result.errors,
                      std::string(c.errors) + "\n" + firstLine(result.errors.substr(result.errors.find('\n') + 1)) +
                          "\nTry '" + program + " --help' for more information.\n")
                << name;
            EXPECT_EQ(result.errors.find("\nUsage: " + program + " ["), firstLine(result.errors).size()) << name;
        } else {
            EXPECT_EQ(result.errors, "") << name;
        }
        // Nothing was opened or written: no trace, no tone file, no screen
        // dump, no banner.
        for (const char* file : {"trace", "tone.wav", "screen"})
            EXPECT_NE(::access(dir.file(file).c_str(), F_OK), 0) << name << ": " << file;
        EXPECT_EQ(result.output.find("Frequency synthesizer"), std::string::npos) << name;
    }
}

TEST(CommandLine, HelpNamesTheEnvironmentAndTheManual) {
    for (const char* program : {"lfbeacon", "lftune"}) {
        ProcessOptions options;
        options.arguments = {"--help"};
        const ProcessResult result = runProcess(programPath(program), options);
        ASSERT_EQ(result.status, 0) << program;
        for (const char* variable : {"LF_IO", "LF_PARPORT", "LF_TONE", "LF_AUDIO_DEVICE", "LF_TRACE", "LF_UNATTENDED"})
            EXPECT_NE(result.output.find("\n  " + std::string(variable) + " "), std::string::npos) << program << variable;
        EXPECT_NE(result.output.find("\nThe manual: man " + std::string(program) + ", and "), std::string::npos)
            << result.output;
        // A terminal's 80 columns take every line.
        std::size_t start = 0;
        while (start < result.output.size()) {
            const std::size_t end = result.output.find('\n', start);
            EXPECT_LT(end - start, 80u) << program << ": " << result.output.substr(start, end - start);
            start = end + 1;
        }
    }
}

TEST(CommandLine, HelpThatCannotBeWrittenFails) {
    for (const char* option : {"--help", "--version"}) {
        ProcessOptions options;
        options.arguments = {option};
        options.beforeExec = [] {
            const int full = ::open("/dev/full", O_WRONLY);
            if (full >= 0) ::dup2(full, STDOUT_FILENO);
        };
        const ProcessResult result = runProcess(programPath("lfbeacon"), options);
        EXPECT_EQ(result.status, 1) << option;
        EXPECT_EQ(result.errors, "lfbeacon: write error: No space left on device\n") << option;
    }
}

}  // namespace
}  // namespace lf::test
