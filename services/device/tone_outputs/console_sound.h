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

}  // namespace lf::backend
