// The simulated PC: devices that keep the state the programs' port writes give
// them, so tests and users can see what real hardware would have received.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "services/device/ports.h"

namespace lf {

/// State of one simulated 8253 channel.
struct SimTimerChannel {
    std::uint16_t count = 0;  // last count loaded (0 means 65536)
    std::uint8_t mode = 0;
    bool lowByteNext = true;  // the lobyte/hibyte access toggle
};

/// Parallel ports LPT1 (378h-37Ah) and LPT2 (278h-27Ah), timer 40h-43h,
/// speaker port 61h, interrupt controller 20h-21h; as the catch-all device it
/// also accepts and records a write to any other port.
class SimulatedPc : public PortDevice {
public:
    bool handles(std::uint16_t) const override { return true; }
    void write(std::uint16_t address, std::uint8_t value, const Site& site) override;
    std::uint8_t read(std::uint16_t address) override;

    std::uint8_t lastWritten(std::uint16_t address) const;
    SimTimerChannel timerChannel(int channel) const;
    std::uint8_t speakerPort() const;
    std::uint8_t interruptMask() const;

private:
    mutable std::mutex lock_;
    std::array<std::uint8_t, 65536> lastValue_{};
    std::array<SimTimerChannel, 3> timer_{};
};

/// The text trace: one line "SECONDS PORT VALUE" per write, e.g.
/// "12.345678 037A 05", written through at once; 20h<-20h acknowledgements
/// are left out.
std::unique_ptr<PortObserver> makeTextTrace(const std::string& path);

}  // namespace lf
