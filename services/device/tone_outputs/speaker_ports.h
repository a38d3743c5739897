// The direct form of LF_TONE=speaker: timer channel 2 and the speaker port
// on the hardware through ioperm/outb, which needs root or CAP_SYS_RAWIO at
// start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "services/device/ports.h"
#include "services/device/system/syscalls.h"

namespace lf::backend {

/// Timer channel 2 and the speaker port on the hardware: 42h, 43h, 61h.
/// Only channel 2 control words pass (channel 0 is the kernel's), and only
/// bits 0-1 of 61h are changed (the others guard NMI sources). Construction
/// fails with a value: use tryOpen.
class SpeakerPorts : public PortDevice {
public:
    /// nullptr and -errno in `error` when ioperm refuses.
    static std::unique_ptr<SpeakerPorts> tryOpen(PortIo& io, int& error);

    bool handles(std::uint16_t address) const override;
    void write(std::uint16_t address, std::uint8_t value, const Site& site) override;
    std::uint8_t read(std::uint16_t address) override;
    void shutdown() noexcept override;
    GuardedWrite guardedWrite(std::uint16_t address, std::uint8_t value, const Site& site) override;
    std::string describe(const std::vector<std::uint16_t>&) const override { return "(ports 42h, 43h, 61h)"; }

private:
    explicit SpeakerPorts(PortIo& io) : io_(io) {}

    PortIo& io_;
    std::mutex lock_;
};

}  // namespace lf::backend
