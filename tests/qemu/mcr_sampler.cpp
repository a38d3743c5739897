// Runs inside the emulated station: reads a 16550's modem control register
// every millisecond and writes each change of its DTR and RTS bits as a
// trace line (PORT the register's address, VALUE bit 0 DTR, bit 1 RTS), so
// the keying the UART itself received can be decoded like a port trace.
// Stops at SIGTERM.
//
// Usage: mcr_sampler UART_BASE_HEX OUTPUT
#include <sched.h>
#include <sys/io.h>

#include <cstdio>
#include <cstdlib>

#include "tests/qemu/sampler.h"

namespace {

constexpr unsigned kModemControl = 4;    // register offset from the UART base
constexpr unsigned kLineBits = 0x03;     // DTR, RTS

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
    return lf::qemu::sampleChanges(argv[2], port, [port] { return int(inb(port) & kLineBits); }, 1000000);
}
