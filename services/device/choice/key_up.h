// Lifting a station's key from a process of its own (lfbeacon --key-up, a
// service's last step after any end of the beacon, a kill of the whole unit
// included): one function per kind of port device and tone, chosen by the
// rows of bus_choice.cpp. None of them keys, not even for a moment: a
// device whose opening or claiming would move a keying line is left alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "services/device/choice/bus_choice.h"

namespace lf::backend {

/// What the key-up byte goes to, and how the device is reached.
struct KeyUpPlan {
    const Environment& environment;
    const HostSystem& system;
    const KeyUpStation& station;
    PortObserver* trace;          // the writes made, as the programs trace them; may be null
    std::vector<std::string>& said;  // one line for each port and for the tone
};

/// The control byte the parallel-port driver (parport_pc) writes when a
/// ppdev device is first claimed, before any byte of the claimer's own:
/// INIT and SELECT IN set (pin 16 high, pin 17 low).
constexpr std::uint8_t kClaimControlByte = 0x0C;

/// Whether `control`, written before the key-up byte, would move a keying
/// line (a pin that differs between the key-up and key-down bytes) away
/// from its key-up level.
bool wouldKey(std::uint8_t control, const KeyUpStation& station);

void simKeyUp(KeyUpPlan& plan);
void ppdevKeyUp(KeyUpPlan& plan);
void ioportKeyUp(KeyUpPlan& plan);
void serialKeyUp(KeyUpPlan& plan);

void simSpeakerOff(KeyUpPlan& plan);
void speakerOff(KeyUpPlan& plan);

}  // namespace lf::backend
