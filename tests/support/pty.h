// A pseudo-terminal pair for tests that need a real terminal device; both
// ends are closed when it goes.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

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

private:
    int master_ = -1;
    int slave_ = -1;
};

}  // namespace lf::test
