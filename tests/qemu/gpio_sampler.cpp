// Runs inside the emulated station: reads a simulated GPIO line's level
// (gpio-sim's sysfs value: the driven level while the line is requested,
// the pull once it is released) as fast as it can and writes each change as
// a trace line ("SECONDS 0000 VALUE", VALUE 1 high, 0 low), so the keying
// the chip itself received can be decoded like a port trace, and a level
// held for a moment only (the guardian's key-up before it lets the line go)
// is seen. Stops at SIGTERM.
//
// Usage: gpio_sampler VALUE_FILE OUTPUT
#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace {

volatile std::sig_atomic_t gStop = 0;

void stop(int) { gStop = 1; }

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: gpio_sampler VALUE_FILE OUTPUT\n");
        return 2;
    }
    const int value = open(argv[1], O_RDONLY);
    if (value < 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::FILE* out = std::fopen(argv[2], "w");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    std::signal(SIGTERM, stop);
    int last = -1;
    while (!gStop) {
        char level = 0;
        // A sysfs attribute is made again at every read from its start.
        if (pread(value, &level, 1, 0) == 1 && (level == '0' || level == '1') && level - '0' != last) {
            last = level - '0';
            std::fprintf(out, "%.6f 0000 %02X\n", now(), last);
            std::fflush(out);
        }
        sched_yield();
    }
    std::fclose(out);
    return 0;
}
