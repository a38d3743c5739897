// The simulated PC: devices that keep the state the programs' port writes give
// them, so tests and users can see what real hardware would have received.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "services/device/ports.h"
#include "services/device/timer_8253.h"

namespace lf {

/// State of one simulated 8253 channel: its count register's loading, and
/// what it was last programmed with.
struct SimTimerChannel : TimerCountLoader {
    std::uint16_t count = 0;  // last count loaded (0 means 65536)
    std::uint8_t mode = 0;
};

/// Parallel ports LPT1 (378h-37Ah) and LPT2 (278h-27Ah), timer 40h-43h,
/// speaker port 61h, interrupt controller 20h-21h; as the catch-all device it
/// also accepts and records a write to any other port.
///
/// Power-on state, as a PC's firmware leaves it: channel 0 mode 3 count 65536,
/// channel 1 mode 2 count 18, channel 2 mode 3 count 65536, all lobyte/hibyte;
/// port 61h = 30h (gate and speaker off), port 21h = B8h (IRQs 3, 4, 5 and 7
/// masked). These count as the ports' last written values.
class SimulatedPc : public PortDevice {
public:
    SimulatedPc();
    bool handles(std::uint16_t) const override { return true; }
    void write(std::uint16_t address, std::uint8_t value, const Site& site) override;
    std::uint8_t read(std::uint16_t address) override;
    std::string describe(const std::vector<std::uint16_t>& used) const override;

    std::uint8_t lastWritten(std::uint16_t address) const;
    SimTimerChannel timerChannel(int channel) const;
    std::uint8_t speakerPort() const;
    std::uint8_t interruptMask() const;

private:
    mutable std::mutex lock_;
    std::array<std::uint8_t, 65536> lastValue_{};
    std::array<SimTimerChannel, 3> timer_{};
};

}  // namespace lf
