/*
 * Starts a program by fork and exec with its three standard streams on pipes, then serves it from
 * a single loop until it has exited and both output streams have ended. Each round sends the input
 * that is due, closes the input, signals or kills on time, and collects output, so neither side
 * blocks for long on a quiet stream. TempDir supplies the directory such a program works in, and
 * inDirectory joins the two.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace lf::test {

std::string programPath(const std::string& name) {
    // Without LF_TEST_BIN the program is looked for in the current directory.
    const char* bin = std::getenv("LF_TEST_BIN");
    return std::string(bin ? bin : ".") + "/" + name;
}

ProcessOptions inDirectory(const TempDir& dir, std::vector<std::string> env) {
    ProcessOptions options;
    options.directory = dir.path();
    options.environment = std::move(env);
    return options;
}

ProcessResult runProcess(const std::string& program, const ProcessOptions& options) {
    int in[2], out[2], err[2];
    // Close-on-exec removes the pipe ends from the started program, while the dup2 copies stay
    // open. Otherwise the program would hold the write end of its own input and never see it end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // The pointers borrow from `program` and `options`, which both outlive the call to execv.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // No controlling terminal: the programs run in their scripted mode.
        setsid();
        // Status 126 stands for a failed chdir and 127 for a failed exec. _exit leaves the stdio
        // buffers copied from the test process unflushed.
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
        // putenv keeps the pointer itself, so the entries must stay in place until the exec.
        for (const auto& entry : options.environment) putenv(const_cast<char*>(entry.c_str()));
        if (options.beforeExec) options.beforeExec();
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends, or the output pipes would never report
    // their end and the loop would not finish.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Makes a write to a program that has already ended fail instead of killing the test; it stays
    // in force for the whole test process.
    signal(SIGPIPE, SIG_IGN);
    if (options.started) options.started(pid);

    ProcessResult result;
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::size_t nextInput = 0;
    bool inputOpen = true;
    bool signalled = false;
    bool outputOpen = true;
    bool errorsOpen = true;
    int status = 0;
    bool exited = false;
    // Exit alone does not end the loop, because the pipes may still hold output.
    while (!exited || outputOpen || errorsOpen) {
        while (inputOpen && nextInput < options.input.size() && options.input[nextInput].first <= seconds()) {
            const std::string& bytes = options.input[nextInput].second;
            if (write(in[1], bytes.data(), bytes.size()) < 0) {}
            ++nextInput;
        }
        if (inputOpen && nextInput == options.input.size() && options.closeInputAtEnd) {
            close(in[1]);
            inputOpen = false;
        }
        if (!signalled && options.signalAfterSeconds >= 0 && seconds() >= options.signalAfterSeconds) {
            kill(pid, options.signal);
            signalled = true;
        }
        if (options.watch && !exited) options.watch(pid, seconds());
        if (seconds() > options.timeoutSeconds && !result.timedOut) {
            result.timedOut = true;
            kill(pid, SIGKILL);
        }
        if (outputOpen || errorsOpen) {
            // A closed stream is polled as -1, which poll leaves alone.
            pollfd p[2] = {{outputOpen ? out[0] : -1, POLLIN, 0}, {errorsOpen ? err[0] : -1, POLLIN, 0}};
            // The wait of at most 10 ms also paces the timed steps above.
            if (poll(p, 2, 10) > 0) {
                char buffer[4096];
                const auto drain = [&](const pollfd& ready, int fd, std::string& into, bool& open) {
                    // A hang-up sets revents too; the read then returns 0 once the pipe is empty,
                    // and the stream counts as closed.
                    if (ready.revents == 0) return;
                    const ssize_t n = read(fd, buffer, sizeof buffer);
                    if (n > 0) into.append(buffer, static_cast<std::size_t>(n));
                    else open = false;
                };
                drain(p[0], out[0], result.output, outputOpen);
                drain(p[1], err[0], result.errors, errorsOpen);
            }
        } else {
            // With both streams closed there is nothing to poll, so this sleep keeps the wait for
            // the exit from spinning.
            usleep(5000);
        }
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    }
    if (inputOpen) close(in[1]);
    close(out[0]);
    close(err[0]);
    // A program killed by SIGKILL, as after a timeout, gives 128 + 9 = 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lf-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in `pattern`, which therefore has to be a
    // writable string.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code reports failure without throwing from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& bytes) const {
    std::ofstream(file(name), std::ios::binary) << bytes;
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace lf::test
