// LF_TRACE=*.vcd: the port writes as a Value Change Dump of the lines a logic
// analyser would see, for GTKWave, PulseView and sigrok-cli.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "services/device/ports.h"

namespace lf::backend {

/// Wires, all 1 bit, timescale 1 us, time = the write's time:
/// - per parallel port base B (e.g. 378): key_378 = (control byte & 0Fh) != 0,
///   strobe_378, autofd_378, init_378, selin_378 = control bits 0-3 as written
///   (before the port's inversions), d0_378..d7_378 = the data register;
/// - gate, spkr = port 61h bits 0 and 1; tone = channel 2 sounding (gate and
///   speaker bits set, count loaded); div0..div15 = channel 2's count.
/// No vector wires: sigrok's VCD import stops at the first vector value.
/// The header is written at open, each change at once; the file is complete
/// whenever the program ends.
std::unique_ptr<PortObserver> makeVcdTrace(const std::string& path, const std::vector<std::uint16_t>& parallelBases,
                                           const Site& site = Site::current());

}  // namespace lf::backend
