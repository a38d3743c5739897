// What the samplers inside the emulated station share: a value read again
// and again, each change written as a trace line ("SECONDS PORT VALUE"), so
// what the emulated hardware received can be decoded like a port trace.
#pragma once

#include <time.h>

#include <csignal>
#include <cstdio>
#include <functional>

namespace lf::qemu {

inline volatile std::sig_atomic_t gStopSampling = 0;

inline double monotonicSeconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

/// Reads `read()` until SIGTERM, `pauseNanos` apart (0: as fast as it can,
/// yielding between reads), and writes each new value (a negative one is a
/// failed read, skipped) to `output` as the value of `port`. The exit
/// status: 0, or 1 when `output` cannot be written.
inline int sampleChanges(const char* output, unsigned port, const std::function<int()>& read, long pauseNanos) {
    std::FILE* out = std::fopen(output, "w");
    if (out == nullptr) {
        std::perror(output);
        return 1;
    }
    std::signal(SIGTERM, [](int) { gStopSampling = 1; });
    int last = -1;
    const timespec pause{0, pauseNanos};
    while (!gStopSampling) {
        const int value = read();
        if (value >= 0 && value != last) {
            std::fprintf(out, "%.6f %04X %02X\n", monotonicSeconds(), port, unsigned(value));
            std::fflush(out);
            last = value;
        }
        pauseNanos > 0 ? (void)nanosleep(&pause, nullptr) : (void)sched_yield();
    }
    std::fclose(out);
    return 0;
}

}  // namespace lf::qemu
