/*
 * Hands the answer to a reload from the running program to a reader through a small file in the
 * service's runtime folder. publishReloadVerdict writes a first line of pid, running count and
 * verdict word, then a line of text; readReloadVerdict parses that same layout, so the two must
 * change together.
 */
#include "services/runtime/reload_verdict.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/device/output_file.h"

namespace lf {

namespace {

constexpr const char* kVerdictName = "reload";
constexpr const char* kAccepted = "accepted";
constexpr const char* kRefused = "refused";
constexpr std::size_t kMostBytes = 4096;

// Goes up before the file is opened, so a verdict that could not be written leaves a gap in the
// numbers.
unsigned long gVerdicts = 0;

}  // namespace

std::string reloadVerdictFolder() {
    const char* folders = std::getenv("RUNTIME_DIRECTORY");
    if (folders == nullptr || folders[0] != '/') return {};
    const std::string all = folders;
    // "/run/a:/run/b" gives "/run/a"; without a colon find returns npos and the whole value is
    // kept.
    return all.substr(0, all.find(':'));
}

void publishReloadVerdict(bool accepted, const std::string& line) noexcept {
    try {
        const std::string folder = reloadVerdictFolder();
        if (folder.empty()) return;
        const std::string path = folder + "/" + kVerdictName;
        const std::string fresh = path + ".new";
        const std::string text = std::to_string(::getpid()) + " " + std::to_string(++gVerdicts) + " " +
                                 (accepted ? kAccepted : kRefused) + "\n" + line + "\n";
        bool refused = false;
        const int fd = openOutputFile(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640,
                                      OutputKind::RegularOnly, refused);
        if (fd < 0) return;
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        // The rename replaces the old verdict in one step, so a reader finds either the old file
        // or the new one, complete. After a short write the old one stays.
        if (written) (void)::rename(fresh.c_str(), path.c_str());
    } catch (...) {
        // Out of memory for a line: the reload command will say it had no answer.
    }
}

ReloadVerdict readReloadVerdict(const std::string& folder) {
    ReloadVerdict verdict;
    const std::string path = folder + "/" + kVerdictName;
    // O_NONBLOCK keeps the open from waiting on a FIFO of that name; O_NOFOLLOW refuses a symbolic
    // link there.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return verdict;
    char buffer[kMostBytes];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return verdict;
    verdict.text.assign(buffer, static_cast<std::size_t>(n));
    const std::size_t firstEnd = verdict.text.find('\n');
    // Both line ends must have been read, or the verdict counts as incomplete: text keeps what was
    // read, but present is not set.
    if (firstEnd == std::string::npos) return verdict;
    const std::size_t lineEnd = verdict.text.find('\n', firstEnd + 1);
    if (lineEnd == std::string::npos) return verdict;
    long pid = 0;
    unsigned long count = 0;
    char word[16] = {};
    if (std::sscanf(verdict.text.c_str(), "%ld %lu %15s", &pid, &count, word) != 3) return verdict;
    if (std::strcmp(word, kAccepted) != 0 && std::strcmp(word, kRefused) != 0) return verdict;
    verdict.present = true;
    verdict.pid = static_cast<pid_t>(pid);
    verdict.count = count;
    verdict.accepted = std::strcmp(word, kAccepted) == 0;
    verdict.line = verdict.text.substr(firstEnd + 1, lineEnd - firstEnd - 1);
    return verdict;
}

}  // namespace lf
