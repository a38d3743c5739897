// How the reload command learns the beacon's verdict on a reload it asked
// for: the beacon writes it to the file "reload" of the service's runtime
// folder (RUNTIME_DIRECTORY, which the unit names), the command reads it.
#pragma once

#include <sys/types.h>

#include <string>

namespace lf {

/// The runtime folder the unit gave (its first, should it give several);
/// "" outside a service.
std::string reloadVerdictFolder();

/// Replaces the verdict file at once and whole (a new file renamed over the
/// old): this process, how many verdicts it gave, accepted or refused, and
/// the one line that says why. Does nothing outside a service; a failure to
/// write is no failure of the station, which stays on the air.
void publishReloadVerdict(bool accepted, const std::string& line) noexcept;

struct ReloadVerdict {
    bool present = false;  // a verdict file that reads whole
    pid_t pid = 0;
    unsigned long count = 0;
    bool accepted = false;
    std::string line;
    std::string text;  // the file as read, to tell a new verdict from the last
};

/// The verdict file of `folder` as it stands now.
ReloadVerdict readReloadVerdict(const std::string& folder);

}  // namespace lf
