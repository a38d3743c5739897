// A pseudo-terminal pair for tests that need a real terminal device; both
// ends are closed when it goes.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace lf::test {

class Pty {
public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0)
            slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool open() const { return master_ >= 0 && slave_ >= 0; }
    int master() const { return master_; }  // the side a user types into
    int slave() const { return slave_; }    // the terminal the program uses

    /// Starts `program` in `directory` with the pty as its controlling
    /// terminal and standard streams, as a user's shell gives it, with
    /// `setting` ("NAME=VALUE") added to the environment. The child's pid,
    /// or -1.
    pid_t start(const std::string& program, const std::string& directory, const std::string& setting) const {
        return start(program, directory, std::vector<std::string>{setting});
    }
    /// The same with several settings.
    pid_t start(const std::string& program, const std::string& directory, const std::vector<std::string>& settings) const {
        const pid_t pid = ::fork();
        if (pid != 0) return pid;
        ::setsid();
        ::ioctl(slave_, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; ++fd) ::dup2(slave_, fd);
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        for (const std::string& setting : settings) ::putenv(const_cast<char*>(setting.c_str()));
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }

    /// The terminal's size as a user's terminal sets it (the program in the
    /// foreground gets SIGWINCH).
    bool setSize(int rows, int columns) const {
        struct winsize size {};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(columns);
        return ::ioctl(master_, TIOCSWINSZ, &size) == 0;
    }
    /// Bytes typed and not yet read by the program on the terminal.
    int unread() const {
        int n = -1;
        return ::ioctl(slave_, FIONREAD, &n) == 0 ? n : -1;
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

}  // namespace lf::test
