// The choice among the port devices (LF_IO), the tone outputs (LF_TONE) and
// the traces (LF_TRACE): buildBus() builds the process's bus with the real
// system calls; the form below takes the environment and the system as
// arguments so tests can build the same bus on fakes.
#pragma once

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

/// The values LF_IO and LF_TONE accept, as users write them ("wav:PATH"),
/// the default first.
std::vector<std::string> ioChoiceNames();
std::vector<std::string> toneChoiceNames();
/// The LF_TONE values whose output can shift the tone by a fraction of a
/// hertz (the sample outputs), as users write them.
std::vector<std::string> shiftingToneChoiceNames();

}  // namespace lf::backend
