// Runs inside the emulated station: reads a 16550's modem control register
// every millisecond and writes each change of its DTR and RTS bits as a
// trace line ("SECONDS PORT VALUE", PORT the register's address, VALUE
// bit 0 DTR, bit 1 RTS), so the keying the UART itself received can be
// decoded like a port trace. Stops at SIGTERM.
//
// Usage: mcr_sampler UART_BASE_HEX OUTPUT
#include <signal.h>
#include <sys/io.h>
#include <time.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr unsigned kModemControl = 4;    // register offset from the UART base
constexpr unsigned kLineBits = 0x03;     // DTR, RTS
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
        std::fprintf(stderr, "usage: mcr_sampler UART_BASE_HEX OUTPUT\n");
        return 2;
    }
    const unsigned port = unsigned(std::strtoul(argv[1], nullptr, 16)) + kModemControl;
    if (ioperm(port, 1, 1) != 0) {
        std::perror("ioperm");
        return 1;
    }
    std::FILE* out = std::fopen(argv[2], "w");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    std::signal(SIGTERM, stop);
    int last = -1;
    const timespec pause{0, 1000000};
    while (!gStop) {
        const int lines = inb(port) & kLineBits;
        if (lines != last) {
            std::fprintf(out, "%.6f %04X %02X\n", now(), port, lines);
            std::fflush(out);
            last = lines;
        }
        nanosleep(&pause, nullptr);
    }
    std::fclose(out);
    return 0;
}
