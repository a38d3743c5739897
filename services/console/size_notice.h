// A terminal too small for the screen (below 80x24; 24 rows show 24 of the
// 25): the renderer shows this notice instead of a garbled screen until the
// terminal is large enough again.
#pragma once

#include <string>

namespace lf {

/// The terminal's size; false when it cannot be told (then it is taken as
/// large enough: a terminal that reports nothing is drawn as before).
bool terminalSize(int fd, int& rows, int& columns) noexcept;

/// True when `fd` is a terminal known to be smaller than 80x24.
bool terminalTooSmall(int fd, int& rows, int& columns) noexcept;

/// The bytes that clear such a terminal and show the size needed and the
/// size found, wrapped to its width.
std::string sizeNotice(int rows, int columns);

}  // namespace lf
