// The wait of an unattended start-up for a device that is not there yet: a
// USB-serial adapter plugged in late, a parallel port that the boot has not
// yet given to its group.
#pragma once

#include <functional>

namespace lf {

/// Seconds between two looks for a missing device.
constexpr int kDeviceLookSeconds = 5;

/// Runs `open`. Unattended, when it fails for a device that is missing or
/// that the user may not open (yet), it says so once (screen, journal, the
/// service status, after READY=1 so that the service's start is not timed
/// out), and runs `open` again every kDeviceLookSeconds until it succeeds or
/// fails otherwise; signals are answered meanwhile. Any other failure, and
/// every failure at a terminal, is raised as it comes.
void waitForDevice(const std::function<void()>& open);

}  // namespace lf
