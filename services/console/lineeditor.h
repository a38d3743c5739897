// The line editor of promptInput: one line of at most 255 characters typed at
// the cursor, with the PC editing keys.
#pragma once

#include <cstddef>

#include "services/console/text.h"

namespace lf {

constexpr std::size_t kMaxLineLength = 255;

/// Reads one line from the keyboard, echoed from the cursor on; returns at
/// Enter with the cursor after the line's cursor position. Ctrl-C or
/// Ctrl-Break ends the program through breakEnd, "*Break*" after the text.
Text editLine();

/// Shows the function-key number line on row 25, or blanks it when shown.
void toggleFunctionKeyLine();

}  // namespace lf
