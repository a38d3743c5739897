// Runs inside the emulated station: takes a copy of a process's GPIO line
// request (pidfd_getfd), says "HELD" on standard output and keeps it until
// SIGTERM. While it holds the copy the line stays requested after the
// process and its guardian are gone, so the level the guardian left on it
// can be read; its exit releases the line to the pull.
//
// Usage: gpio_holder PID
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t gStop = 0;

void stop(int) { gStop = 1; }

// The process's descriptor of its line request, or -1.
int lineFdOf(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (fds == nullptr) return -1;
    int found = -1;
    while (dirent* entry = readdir(fds)) {
        char target[64] = {};
        const std::string link = dir + "/" + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strcmp(target, "anon_inode:gpio-line") == 0)
            found = std::atoi(entry->d_name);
    }
    closedir(fds);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gpio_holder PID\n");
        return 2;
    }
    const int pid = std::atoi(argv[1]);
    const int theirs = lineFdOf(pid);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    const int copy = theirs < 0 || pidfd < 0 ? -1 : static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, theirs, 0));
    if (copy < 0) {
        std::fprintf(stderr, "gpio_holder: no line request of %d to copy (fd %d): %s\n", pid, theirs,
                     std::strerror(errno));
        return 1;
    }
    std::signal(SIGTERM, stop);
    std::printf("HELD\n");
    std::fflush(stdout);
    while (!gStop) pause();
    close(copy);
    return 0;
}
