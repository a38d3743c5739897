// The line editor of promptInput: one line of at most 255 characters typed at
// the cursor, with the PC editing keys.
#pragma once

#include <cstddef>

#include "services/ground/text.h"

namespace lf {

constexpr std::size_t kMaxLineLength = 255;

/// A cell of the screen, 1-based; column 81 is the pending-wrap column.
struct ScreenCell {
    int row = 1;
    int column = 1;
};

/// Reads one line from the keyboard, echoed from the cursor on; returns at
/// Enter with the cursor where it was in the line, or after the line's end
/// with `cursorToEnd`. Ctrl-C or Ctrl-Break ends the program through
/// breakEnd, "*Break*" after the text.
Text editLine(bool cursorToEnd = false);
/// As above; `lineEnd` receives the cell just after the line's last
/// character, where output meant to follow the whole answer starts.
Text editLine(bool cursorToEnd, ScreenCell& lineEnd);

/// Shows the function-key number line on row 25, or blanks it when shown.
void toggleFunctionKeyLine();

}  // namespace lf
