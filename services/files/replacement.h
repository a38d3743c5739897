// Crash-safe replacement: output goes into a new file that takes the old
// one's place only once it is complete on the disk.
#pragma once

#include <cstdint>

#include "services/files/text_file.h"

namespace lf::file_detail {

/// Opens an Output disk file: a replacement beside it, or in place where a
/// rename would change more than the contents.
void openOutputDisk(TextFile& file, const ParsedName& parsed, const Site& site);
/// Writes what is left, makes a replacement durable and puts it in place, and
/// lets the descriptor go. On a failure the old file stays as it was.
Failure finishFile(TextFile& file) noexcept;
/// Removes the replacement of `number` still being written, if any.
void dropReplacement(std::int16_t number) noexcept;

}  // namespace lf::file_detail
