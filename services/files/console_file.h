// The console as a file: keys read as file bytes, bytes written to the screen.
#pragma once

#include <cstdint>

#include "services/files/text_file.h"

namespace lf::file_detail {

/// The next key as file bytes; kNoByte at Ctrl-Z.
int keyboardByte(TextFile& file);
/// A byte written to the screen.
void screenByte(TextFile& file, std::uint8_t byte);

}  // namespace lf::file_detail
