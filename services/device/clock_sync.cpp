#include "services/device/clock_sync.h"

#include <sys/stat.h>

#include <cerrno>

namespace lf {

ClockSync systemClockSync(const std::string& directory) {
    struct stat info {};
    if (::stat((directory + "/synchronized").c_str(), &info) == 0) return ClockSync::Synchronised;
    // Only a file that is plainly absent from a directory that is there says
    // "not synchronised"; any other failure cannot tell.
    if (errno != ENOENT) return ClockSync::Unknown;
    if (::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return ClockSync::NotSynchronised;
    return ClockSync::Unknown;
}

}  // namespace lf
