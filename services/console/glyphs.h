// The PC's character set as the host terminal shows it.
#pragma once

#include <cstdint>
#include <string_view>

namespace lf {

/// UTF-8 of the PC code page 437 glyph of `code`; 0 and 255 show as a blank.
std::string_view glyphUtf8(std::uint8_t code);

}  // namespace lf
