// Runs a built program as a child process with its own directory, environment
// and standard input, the way a user or a script starts it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace lf::test {

struct ProcessResult {
    int status = -1;        // exit status, or 128 + signal
    std::string output;     // standard output
    std::string errors;     // standard error
    bool timedOut = false;
};

struct ProcessOptions {
    std::string directory;                        // working directory
    std::vector<std::string> arguments;           // after the program's name
    std::vector<std::string> environment;         // extra NAME=VALUE entries
    std::vector<std::pair<double, std::string>> input;  // (seconds after start, bytes)
    bool closeInputAtEnd = true;                  // EOF after the last input
    double timeoutSeconds = 30;
    double signalAfterSeconds = -1;               // send `signal` at this time
    int signal = 0;
    /// Called about every 10 ms while the program runs, with its process id
    /// and the seconds since the start (to send signals at chosen moments).
    std::function<void(pid_t, double)> watch;
    /// Run in the child just before the program starts (limits, user ids);
    /// it may only make async-signal-safe calls.
    std::function<void()> beforeExec;
    std::function<void(int pid)> started;         // told the child's process id
};

/// Path of a built program (from LF_TEST_BIN, set by the test build).
std::string programPath(const std::string& name);
ProcessResult runProcess(const std::string& program, const ProcessOptions& options);

/// A fresh temporary directory, removed with its files on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const;

private:
    std::string path_;
};

/// Options to run a program in `dir`, with the extra environment `env`.
ProcessOptions inDirectory(const TempDir& dir, std::vector<std::string> env = {});

}  // namespace lf::test
