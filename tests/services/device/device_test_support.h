// A device double for the port bus: one that refuses every write.
#pragma once

#include <cstdint>

#include "services/device/ports.h"
#include "services/ground/run_time_error.h"

namespace lf::test {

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

}  // namespace lf::test
