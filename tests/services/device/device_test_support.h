// Test doubles for the port bus: a recording observer and a refusing device.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <utility>
#include <memory>
#include <vector>

#include "services/device/ports.h"
#include "services/device/sim.h"

namespace lf::test {

struct PortWrite {
    std::uint16_t address;
    std::uint8_t value;
    bool operator==(const PortWrite&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const PortWrite& w) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X<-%02X", w.address, w.value);
    return out << text;
}

class RecordingObserver : public PortObserver {
public:
    explicit RecordingObserver(std::vector<PortWrite>& log) : log_(log) {}
    void portWritten(double, std::uint16_t address, std::uint8_t value) override { log_.push_back({address, value}); }

private:
    std::vector<PortWrite>& log_;
};

/// Claims `address` and refuses every write to it with "Device fault".
class RefusingDevice : public PortDevice {
public:
    explicit RefusingDevice(std::uint16_t address) : address_(address) {}
    bool handles(std::uint16_t address) const override { return address == address_; }
    void write(std::uint16_t, std::uint8_t, const Site& site) override {
        raiseError(RunTimeError::DeviceFault, "refused", site);
    }
    std::uint8_t read(std::uint16_t) override { return 0; }

private:
    std::uint16_t address_;
};

/// Installs a process bus of a SimulatedPc (after any `front` devices) and a
/// recording observer; the process bus is reset at the end.
class SimulatedBus {
public:
    explicit SimulatedBus(std::vector<std::unique_ptr<PortDevice>> front = {}) {
        auto bus = std::make_unique<PortBus>();
        for (auto& device : front) bus->addDevice(std::move(device));
        auto pc = std::make_unique<SimulatedPc>();
        pc_ = pc.get();
        bus->addDevice(std::move(pc));
        bus->addObserver(std::make_unique<RecordingObserver>(writes));
        installPortBus(std::move(bus));
    }
    ~SimulatedBus() { installPortBus(nullptr); }
    SimulatedBus(const SimulatedBus&) = delete;
    SimulatedBus& operator=(const SimulatedBus&) = delete;

    SimulatedPc& pc() { return *pc_; }
    /// The writes recorded so far, and a fresh start.
    std::vector<PortWrite> take() { return std::exchange(writes, {}); }

    std::vector<PortWrite> writes;

private:
    SimulatedPc* pc_;
};

}  // namespace lf::test
