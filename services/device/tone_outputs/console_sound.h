// LF_TONE=speaker without port access: the console's tone ioctl.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "services/device/system/syscalls.h"
#include "services/device/tone_outputs/tone_output.h"

namespace lf::backend {

/// The counts KIOCSOUND can give: the kernel turns the argument into whole
/// hertz (1193182 / argument) and the speaker driver back into a count
/// (1193182 / hertz), silent outside 21..32766 Hz. 0 if silent.
std::uint32_t consoleSoundCount(std::uint32_t divisor);

/// The console's KIOCSOUND ioctl on the first of `consoles` that opens and
/// accepts it. nullptr and a text saying what was tried when none does.
std::unique_ptr<ToneOutput> openConsoleSound(DeviceFiles& files, const std::vector<std::string>& consoles,
                                             std::string& whyNot);

/// For a check of the station: the first of `consoles` that opens, without
/// the silent KIOCSOUND that tells whether it may sound (another beacon may
/// be sounding through it). "" and what was tried in `whyNot` when none does.
std::string lookConsoleSound(DeviceFiles& files, const std::vector<std::string>& consoles, std::string& whyNot);

}  // namespace lf::backend
