// File names as a DOS user types them, mapped onto the host file system:
// device names, the drive prefix, the refused characters, the upper-case
// full name that tells whether a file is already open, and the lookup of
// each path component regardless of case. docs/files.md has the rules.
#pragma once

#include <string>
#include <vector>

#include "services/ground/text.h"

namespace lf {

/// What an open name stands for.
enum class NameKind {
    Disk,      // a host path (character devices typed as paths included)
    Null,      // NUL: /dev/null
    Console,   // CON, CONS: the screen for Output, the keyboard for Input
    Keyboard,  // KYBD:
    Screen,    // SCRN:
};

struct ParsedName {
    NameKind kind = NameKind::Disk;
    /// Upper case. Disk: absolute, "/" separators, "." and ".." resolved.
    /// Devices: the device name (e.g. "KYBD:", "NUL").
    Text fullName;
    /// Disk: the absolute path's components, in the case typed.
    std::vector<std::string> components;
    /// Disk: the name ends with a separator or is a bare drive ("C:"), so it
    /// names a directory, never a file.
    bool namesDirectory = false;
};

/// Device names, the drive prefix, the character rules and the resolution of
/// "." and ".." against the current directory. Raises "Bad file name", and
/// "Device unavailable" for a device this system does not drive or a
/// drive that is not a letter, or when the current directory is unreadable.
ParsedName parseFileName(const Text& name, const Site& site = Site::current());

struct HostName {
    std::string path;     // absolute; components that exist in their on-disk spelling
    bool exists = false;  // the last component exists (the directory itself for namesDirectory)
};

/// Looks the parsed disk name up on the host, component by component: the
/// exact spelling first, else the one entry that differs only in case (the
/// all-upper-case entry when there are several). "Path not found" for a
/// missing directory or one that is not a directory; "Bad file name" when
/// several entries differ only in case and none is in upper case; other
/// failures through the errno table, `otherwise` when it has no entry.
HostName findHostName(const ParsedName& parsed, RunTimeError otherwise, const Site& site = Site::current());

}  // namespace lf
