// The hardware backends behind LF_IO and LF_TONE, and the VCD trace behind
// LF_TRACE=*.vcd. configureBus() builds the process's bus with the real
// system calls; buildBus() takes the environment and the system-call tables
// as arguments so tests can build the same bus on fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/device/backends/syscalls.h"
#include "services/device/ports.h"

namespace lf::backend {

/// Ports the simulated PC keeps on real hardware too: the interrupt
/// controller and timer channel 0 belong to the kernel; 42h, 43h and 61h go
/// to the tone backend when there is one.
constexpr bool isSystemPort(std::uint16_t address) {
    return address == port::kPicCommand || address == port::kPicMask ||
           (address >= port::kTimer0 && address <= port::kTimerControl) || address == port::kSpeaker;
}

/// Offsets of a parallel port's registers from its base.
constexpr std::uint16_t kDataRegister = 0;
constexpr std::uint16_t kStatusRegister = 1;
constexpr std::uint16_t kControlRegister = port::kLptControlOffset;
constexpr std::uint16_t kParallelPortSpan = 3;

/// The four control bits that reach the connector (STROBE, AUTOFD, INIT,
/// SELECT IN); bit 5 would turn the data lines to input, bit 4 enables the
/// port's interrupt: neither is ours to set.
constexpr std::uint8_t kControlPinMask = 0x0F;

/// "378h" style text of an address.
std::string hexAddress(std::uint16_t address);

/// One hexadecimal port base ("378", "0x378", "378h"); false if malformed.
bool parseHexPort(const std::string& text, std::uint16_t& base);

/// Everything buildBus needs from the system.
struct SystemTables {
    DeviceFiles* files = nullptr;
    PortIo* ports = nullptr;
    Privileges* privileges = nullptr;
    /// Virtual consoles to try for KIOCSOUND, in order.
    std::vector<std::string> consoles;
    /// An input device "PC Speaker" exists (pcspkr or snd-pcsp loaded):
    /// without it KIOCSOUND succeeds and nothing sounds.
    bool speakerDriver = false;
    /// Fork the guardian (guardian.h) before the privileges go.
    bool guardian = false;
};

SystemTables systemTables();

using Environment = std::function<std::string(const char* name)>;

/// The bus for LF_IO, LF_TONE, LF_TRACE (and LF_PARPORT, LF_SERIAL, LF_IOPORTS,
/// LF_AUDIO_DEVICE) as `environment` gives them.
std::unique_ptr<PortBus> buildBus(const Environment& environment, const SystemTables& system,
                                  const Site& site = Site::current());

}  // namespace lf::backend
