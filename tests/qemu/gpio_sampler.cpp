// Runs inside the emulated station: reads a simulated GPIO line's level
// (gpio-sim's sysfs value: the driven level while the line is requested,
// the pull once it is released) as fast as it can and writes each change as
// a trace line (PORT 0, VALUE 1 high, 0 low), so the keying the chip itself
// received can be decoded like a port trace. Stops at SIGTERM.
//
// Usage: gpio_sampler VALUE_FILE OUTPUT
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include "tests/qemu/sampler.h"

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
    return lf::qemu::sampleChanges(argv[2], 0,
                                   [value] {
                                       // A sysfs attribute is made again at every read from its start.
                                       char level = 0;
                                       if (pread(value, &level, 1, 0) != 1 || (level != '0' && level != '1')) return -1;
                                       return level - '0';
                                   },
                                   0);
}
