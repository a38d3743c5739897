// How a port device's safe byte (a key-up, the speaker off) can be written
// by the guardian, a forked process that outlives the program by that write
// alone: plain data, and at most one descriptor it is handed along with it.
#pragma once

#include <cstdint>

namespace lf {

struct GuardedWrite {
    enum class Way : std::uint8_t {
        TraceOnly,       // nothing stays on after the process: the trace shows the byte
        PortOutput,      // outb, with the port permission the fork inherited
        ParallelPort,    // `request` (PPWCONTROL, PPWDATA) on the ppdev device; claimed if it is not
        SerialLines,     // TIOCMBIC `dropLines`, then TIOCMBIS `raiseLines`
        GpioLines,       // GPIO line request: `raiseLines` active, `dropLines` inactive (bits of its lines)
        SpeakerPort,     // 61h read, bits 0-1 cleared, written back
        ConsoleSilence,  // KIOCSOUND 0 on the console
    };
    Way way = Way::TraceOnly;
    std::uint16_t address = 0;
    std::uint8_t value = 0;       // the byte as the program writes it (and the trace shows it)
    std::uint8_t deviceByte = 0;  // what reaches the device (the connector's bits)
    int fd = -1;                  // the device, not owned; the guardian gets its own copy
    unsigned long request = 0;
    int dropLines = 0;
    int raiseLines = 0;
};

}  // namespace lf
