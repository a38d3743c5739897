/*
 * Asks the kernel for a terminal's size, compares it with the 80 by 24 the screen needs, and
 * builds the text to show when it is smaller. sizeNotice only returns bytes; writing them is up to
 * the caller.
 */
#include "services/console/size_notice.h"

#include <sys/ioctl.h>

#include "services/console/screen.h"

namespace lf {

bool terminalSize(int fd, int& rows, int& columns) noexcept {
    struct winsize size {};
    // A size of zero counts as unknown, like a failed call; rows and columns then keep their old
    // values.
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0) return false;
    rows = size.ws_row;
    columns = size.ws_col;
    return true;
}

bool terminalTooSmall(int fd, int& rows, int& columns) noexcept {
    // 24 rows do: the renderer shows 24 of the 25 (TerminalRenderer).
    return terminalSize(fd, rows, columns) && (rows < Screen::kWindowRows || columns < Screen::kColumns);
}

std::string sizeNotice(int rows, int columns) {
    const std::string text = "The screen needs a terminal of " + std::to_string(Screen::kColumns) + " columns by " +
                             std::to_string(Screen::kWindowRows) + " rows; this one has " + std::to_string(columns) +
                             " by " + std::to_string(rows) +
                             ". Make it larger: the screen returns at once. The program goes on meanwhile.";
    // Whole scroll region, cleared, from the top; words wrapped to the width
    // (auto-wrap is off, so a longer line would be cut at the edge).
    std::string out = "\x1b[0;37;40m\x1b[r\x1b[2J\x1b[H";
    std::size_t lineLength = 0;
    std::size_t start = 0;
    int row = 1;
    while (start < text.size() && row <= rows) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        // At 20 columns "The screen needs a" takes 18, and "terminal" would make it 27, so it
        // starts a new row. A word wider than the terminal still gets a row of its own.
        if (lineLength > 0 && lineLength + 1 + word.size() > static_cast<std::size_t>(columns)) {
            // Words that do not fit on the last row are dropped, as another line feed would scroll
            // the beginning away.
            if (++row > rows) break;
            out += "\r\n";
            lineLength = 0;
        }
        if (lineLength > 0) {
            out += ' ';
            ++lineLength;
        }
        out += word;
        lineLength += word.size();
        start = end + 1;
    }
    return out;
}

}  // namespace lf
