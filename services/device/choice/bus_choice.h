// The choice among the port devices (LF_IO), the tone outputs (LF_TONE) and
// the traces (LF_TRACE): buildBus() builds the process's bus with the real
// system calls; the form below takes the environment and the system as
// arguments so tests can build the same bus on fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/device/ports.h"
#include "services/device/system/host_system.h"

namespace lf::backend {

using Environment = std::function<std::string(const char* name)>;

/// The bus for LF_IO, LF_TONE, LF_TRACE (and the variables of the backends
/// they choose) as `environment` gives them. For BusPurpose::Check the
/// same choices are made and refused in the same order with the same lines,
/// but each device is only looked at (no guardian, no trace file, no port
/// write: PortBus::setPurpose).
std::unique_ptr<PortBus> buildBus(const Environment& environment, const HostSystem& system,
                                  const Site& site = Site::current(), BusPurpose purpose = BusPurpose::Keying);

/// A station's key as --key-up lifts it: its control ports and key bytes.
struct KeyUpStation {
    std::vector<std::uint16_t> controlPorts;
    std::uint8_t keyUp = 0;
    std::uint8_t keyDown = 5;
};

/// Writes the key-up byte to every control port of `station` on the device
/// LF_IO chooses and silences the tone LF_TONE chooses where it outlives a
/// process (the speaker's ports, the console's sound), without ever keying:
/// a serial port (whose open raises DTR and RTS) is left alone, and so is a
/// parallel port whose claim would first move a keying line. A device that
/// is missing or refused is said, never raised. Text traces (LF_TRACE) get
/// the writes made. Returns one line per port and for the tone.
std::vector<std::string> liftStationKey(const Environment& environment, const HostSystem& system,
                                        const KeyUpStation& station);

/// The values LF_IO and LF_TONE accept, as users write them ("wav:PATH"),
/// the default first.
std::vector<std::string> ioChoiceNames();
std::vector<std::string> toneChoiceNames();
/// The LF_TONE values whose output can shift the tone by a fraction of a
/// hertz (the sample outputs), as users write them.
std::vector<std::string> shiftingToneChoiceNames();

}  // namespace lf::backend

namespace lf {

/// backend::liftStationKey with the process's environment and system calls.
std::vector<std::string> liftStationKey(const backend::KeyUpStation& station);

}  // namespace lf
