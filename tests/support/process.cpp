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
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        // No controlling terminal: the programs run in their scripted mode.
        setsid();
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
        for (const auto& entry : options.environment) putenv(const_cast<char*>(entry.c_str()));
        if (options.beforeExec) options.beforeExec();
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    signal(SIGPIPE, SIG_IGN);
    if (options.started) options.started(pid);

    ProcessResult result;
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    std::size_t nextInput = 0;
    bool inputOpen = true;
    bool signalled = false;
    bool outputOpen = true;
    int status = 0;
    bool exited = false;
    while (!exited || outputOpen) {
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
        if (outputOpen) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buffer[4096];
                const ssize_t n = read(out[0], buffer, sizeof buffer);
                if (n > 0) result.output.append(buffer, static_cast<std::size_t>(n));
                else outputOpen = false;
            }
        } else {
            usleep(5000);
        }
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    }
    if (inputOpen) close(in[1]);
    close(out[0]);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lf-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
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
