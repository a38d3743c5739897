#include "services/files/filename.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "services/files/fileops.h"

namespace lf {

namespace {

constexpr char kDriveColon = ':';
constexpr std::size_t kDeviceColonIndex = 4;  // KYBD: and the like: the fifth character
constexpr std::uint8_t kFirstPrintable = 0x20;
constexpr std::uint8_t kDelete = 0x7F;  // from here up (bytes 80h.. included) refused
constexpr std::string_view kRefusedCharacters = "\"+,:;<=>[]|";
constexpr std::string_view kWildcards = "*?";

struct ColonDevice {
    std::string_view name;  // the four characters before the colon
    NameKind kind;
    bool available;
};

// Serial and parallel ports are refused: whatever hangs there (the keyed
// transmitter among them) must not receive a file's bytes by accident.
constexpr ColonDevice kColonDevices[] = {
    {"KYBD", NameKind::Keyboard, true}, {"SCRN", NameKind::Screen, true}, {"CONS", NameKind::Console, true},
    {"COM1", NameKind::Disk, false},    {"COM2", NameKind::Disk, false},  {"LPT1", NameKind::Disk, false},
    {"LPT2", NameKind::Disk, false},    {"LPT3", NameKind::Disk, false},  {"PIPE", NameKind::Disk, false},
};

// DOS device names that need no colon. A whole name only: "./NUL" or
// "nul.txt" are files.
constexpr ColonDevice kReservedNames[] = {
    {"CON", NameKind::Console, true}, {"NUL", NameKind::Null, true},  {"PRN", NameKind::Disk, false},
    {"AUX", NameKind::Disk, false},   {"COM1", NameKind::Disk, false}, {"COM2", NameKind::Disk, false},
    {"COM3", NameKind::Disk, false},  {"COM4", NameKind::Disk, false}, {"LPT1", NameKind::Disk, false},
    {"LPT2", NameKind::Disk, false},  {"LPT3", NameKind::Disk, false},
};

char upperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upperText(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upperAscii(c);
    return out;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upperAscii(a[i]) != upperAscii(b[i])) return false;
    return true;
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::vector<std::string> splitPath(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));  // "a//b" is "a/b"
        start = end + 1;
    }
    return parts;
}

void checkComponent(const std::string& part, bool last, const Site& site) {
    if (part == "." || part == "..") return;
    // Linux names may hold several dots ("cq.msg.txt"), and an existing file
    // must stay reachable by its own name; only a component of dots alone
    // ("...") is refused, as it names nothing a user means.
    if (part.find_first_not_of('.') == std::string::npos) raiseError(RunTimeError::BadFileName, site);
    if (last && part.find_first_of(kWildcards) != std::string::npos) raiseError(RunTimeError::BadFileName, site);
}

std::string currentDirectory(const Site& site) {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr || buffer[0] != '/')
        raiseError(RunTimeError::DeviceUnavailable, site);
    return buffer;
}

std::string joinComponents(const std::vector<std::string>& parts, std::size_t count) {
    if (count == 0) return "/";
    std::string path;
    for (std::size_t i = 0; i < count; ++i) path += "/" + parts[i];
    return path;
}

enum class Match { None, One, Ambiguous };

// The directory entry that differs from `part` only in case.
Match findIgnoringCase(const std::string& directory, const std::string& part, std::string& found) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return Match::None;  // unreadable: the typed spelling is all we have
    const std::string upper = upperText(part);
    int matches = 0;
    bool upperFound = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || !equalIgnoringCase(name, part)) continue;
        if (name == upper) {
            found = name;
            upperFound = true;
        } else if (!upperFound && matches == 0) {
            found = name;
        }
        ++matches;
    }
    ::closedir(dir);
    if (matches == 0) return Match::None;
    if (upperFound || matches == 1) return Match::One;
    return Match::Ambiguous;
}

}  // namespace

ParsedName parseFileName(const Text& name, const Site& site) {
    ParsedName parsed;

    if (name.size() > kDeviceColonIndex && name[kDeviceColonIndex] == kDriveColon) {
        const std::string head = upperText(std::string_view(name).substr(0, kDeviceColonIndex));
        for (const ColonDevice& device : kColonDevices) {
            if (head != device.name) continue;
            if (!device.available) raiseError(RunTimeError::DeviceUnavailable, site);
            parsed.kind = device.kind;
            parsed.fullName = head + kDriveColon;
            return parsed;
        }
    }

    // A drive letter stands for the one file system the host has.
    std::string rest = name;
    if (rest.size() >= 2 && rest[1] == kDriveColon) {
        if (!isLetter(rest[0])) raiseError(RunTimeError::DeviceUnavailable, site);
        rest.erase(0, 2);
    }
    for (char& c : rest)
        if (c == '\\') c = '/';

    if (rest.find('/') == std::string::npos) {
        const std::string upper = upperText(rest);
        for (const ColonDevice& device : kReservedNames) {
            if (upper != device.name) continue;
            if (!device.available) raiseError(RunTimeError::DeviceUnavailable, site);
            parsed.kind = device.kind;
            parsed.fullName = upper;
            return parsed;
        }
    }

    for (char c : rest) {
        const auto code = static_cast<std::uint8_t>(c);
        if (code < kFirstPrintable || code >= kDelete || kRefusedCharacters.find(c) != std::string_view::npos)
            raiseError(RunTimeError::BadFileName, site);
    }

    const bool absolute = !rest.empty() && rest.front() == '/';
    parsed.namesDirectory = rest.empty() || rest.back() == '/';
    const std::vector<std::string> typed = splitPath(rest);
    for (std::size_t i = 0; i < typed.size(); ++i)
        checkComponent(typed[i], i + 1 == typed.size() && !parsed.namesDirectory, site);

    // The current directory is the host's own name: only typed characters
    // are held to the rules above.
    std::vector<std::string> path = absolute ? std::vector<std::string>{} : splitPath(currentDirectory(site));
    for (const std::string& part : typed) {
        if (part == ".") continue;
        if (part == "..") {
            if (path.empty()) raiseError(RunTimeError::BadFileName, site);
            path.pop_back();
            continue;
        }
        path.push_back(part);
    }
    // "sub/.." and "." name a directory, whatever the last typed part was.
    if (!typed.empty() && (typed.back() == "." || typed.back() == "..")) parsed.namesDirectory = true;

    parsed.fullName = upperText(joinComponents(path, path.size()));
    parsed.components = std::move(path);
    return parsed;
}

HostName findHostName(const ParsedName& parsed, RunTimeError otherwise, const Site& site) {
    const std::vector<std::string>& parts = parsed.components;
    HostName host;
    std::string path;  // "" stands for the root while building
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size() && !parsed.namesDirectory;
        std::string candidate = path + "/" + parts[i];
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) != 0) {
            const int err = errno;
            if (err == ENOTDIR) raiseError(RunTimeError::PathNotFound, site);
            if (err != ENOENT) raiseError(errorFromErrno(err, otherwise), site);
            std::string found;
            switch (findIgnoringCase(path.empty() ? "/" : path, parts[i], found)) {
                case Match::Ambiguous:
                    raiseError(RunTimeError::BadFileName, site);
                case Match::One:
                    candidate = path + "/" + found;
                    break;
                case Match::None:
                    if (!last) raiseError(RunTimeError::PathNotFound, site);
                    host.path = std::move(candidate);
                    host.exists = false;  // a new file keeps the name as typed
                    return host;
            }
        }
        if (!last) {
            struct stat target {};
            if (::stat(candidate.c_str(), &target) != 0 || !S_ISDIR(target.st_mode))
                raiseError(RunTimeError::PathNotFound, site);
        }
        path = std::move(candidate);
    }
    host.path = path.empty() ? "/" : path;
    host.exists = true;
    return host;
}

}  // namespace lf
