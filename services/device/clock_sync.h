// Whether the system clock is synchronised to UTC, as the time service
// publishes it: the shipped unit's filter denies adjtimex, so the kernel
// cannot be asked.
#pragma once

#include <string>

namespace lf {

enum class ClockSync { Synchronised, NotSynchronised, Unknown };

/// Where systemd-timesyncd says so: the file "synchronized" exists in it once
/// the clock is synchronised.
constexpr const char* kTimeSyncDirectory = "/run/systemd/timesync";

/// Synchronised when `directory`/synchronized exists; NotSynchronised when
/// the directory exists without it; Unknown when there is no such
/// directory (another time service, or none) or it cannot be read.
ClockSync systemClockSync(const std::string& directory = kTimeSyncDirectory);

}  // namespace lf
