#include "services/console/terminal.h"

#include <fcntl.h>

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "services/console/size_notice.h"

namespace lf {

namespace {

// Code page 437 as Unicode. 0 and 255 (a no-break space) are blanks on the PC.
constexpr char32_t kCodePage437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x0020,
};

struct Utf8Glyph {
    char bytes[4];
    std::uint8_t length;
};

constexpr Utf8Glyph encodeUtf8(char32_t c) {
    if (c < 0x80) return {{static_cast<char>(c), 0, 0, 0}, 1};
    if (c < 0x800)
        return {{static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)), 0, 0}, 2};
    return {{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
             static_cast<char>(0x80 | (c & 0x3F)), 0},
            3};
}

constexpr std::array<Utf8Glyph, 256> makeGlyphs() {
    std::array<Utf8Glyph, 256> glyphs{};
    for (int code = 0; code < 256; ++code) glyphs[code] = encodeUtf8(kCodePage437[code]);
    return glyphs;
}

constexpr std::array<Utf8Glyph, 256> kGlyphs = makeGlyphs();

// Terminal set-up: light grey on black before the clear so the cleared screen
// takes that background; no auto-wrap, since the model does all wrapping and
// a full row must not scroll a terminal of exactly 80 columns; the scroll
// region is the text window so scrolling leaves row 25 alone.
constexpr std::string_view kSetUp =
    "\x1b[0;37;40m"
    "\x1b[?7l"
    "\x1b[?25l"
    "\x1b[2J"
    "\x1b[1;24r";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kClearWindow = "\x1b[24;1H\x1b[2K\x1b[1J";  // row 24, then all above
constexpr std::string_view kClearAll = "\x1b[2J";
constexpr std::string_view kScrollWindow = "\x1b[24;1H\n";  // a line feed at the region's bottom
// DECSCUSR: 4 steady underline; 2 steady block, the nearest a terminal has to
// the PC's half-height insert cursor; 0 the terminal's own default.
constexpr std::string_view kUnderlineCursor = "\x1b[4 q";
constexpr std::string_view kBlockCursor = "\x1b[2 q";
constexpr std::string_view kDefaultCursor = "\x1b[0 q";
// The Linux console knows no DECSCUSR but has the PC's shapes: 2 underline,
// 4 lower half, 0 default.
constexpr std::string_view kLinuxUnderlineCursor = "\x1b[?2c";
constexpr std::string_view kLinuxHalfCursor = "\x1b[?4c";
constexpr std::string_view kLinuxDefaultCursor = "\x1b[?0c";
// Attributes, scroll region, auto-wrap and cursor visibility back to normal.
constexpr std::string_view kRestore = "\x1b[0m\x1b[r\x1b[?7h\x1b[?25h";

constexpr int kWriteWaitMs = 1000;       // a terminal that takes nothing for this long is gone
constexpr int kWriterWaitSteps = 50;     // restore waits up to 50 ms for a change being handed over
constexpr long kWriterWaitStepNs = 1000000;
// At every end the last screen is drawn in full before the terminal is put
// back, unless the terminal takes nothing for this long.
constexpr int kFinalDrawWaitMs = 500;
// Drawing is written by a thread of its own, so the program never waits for
// the terminal. One that falls this far behind (a stalled remote session) has
// what it missed replaced by a whole redraw, which stays a few kilobytes.
constexpr std::size_t kBehindLimit = 64 * 1024;

// Async-signal-safe: write(2) and poll(2) only; a non-blocking descriptor
// (the key reader may set one) is waited on rather than given up.
// Returns false when the terminal took nothing for `waitMs` (or is gone).
bool writeAll(int fd, const char* data, std::size_t length, int waitMs = kWriteWaitMs) noexcept {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n > 0) {
            data += n;
            length -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p {fd, POLLOUT, 0};
            if (::poll(&p, 1, waitMs) > 0) continue;
        }
        return false;  // stalled or gone
    }
    return true;
}

void appendNumber(std::string& out, int n) {
    char digits[12];
    int length = 0;
    do {
        digits[length++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (length > 0) out += digits[--length];
}

// Fixed-buffer appends for restore(), which must not allocate.
struct FixedText {
    char bytes[128];
    std::size_t length = 0;

    void append(std::string_view s) noexcept {
        for (char c : s)
            if (length < sizeof bytes) bytes[length++] = c;
    }
    void appendNumber(int n) noexcept {
        char digits[12];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n > 0);
        while (count > 0 && length < sizeof bytes) bytes[length++] = digits[--count];
    }
};

}  // namespace

std::string_view glyphUtf8(std::uint8_t code) {
    const Utf8Glyph& g = kGlyphs[code];
    return std::string_view(g.bytes, g.length);
}

void makeRawModes(struct termios& modes) {
    modes.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    modes.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    modes.c_cflag |= CS8;
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
}

// ---------------------------------------------------------------------------
// TerminalRenderer

TerminalRenderer::TerminalRenderer(int fd, const Screen& screen) : fd_(fd), screen_(screen) {
    out_.reserve(8192);
}

void TerminalRenderer::start() {
    if (active()) return;
    const char* term = std::getenv("TERM");
    linuxConsole_ = term && std::strncmp(term, "linux", 5) == 0;

    // Writes must be able to give up on a stalled terminal (see writeOut).
    if (const int flags = ::fcntl(fd_, F_GETFL); flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    struct termios modes {};
    if (::tcgetattr(fd_, &modes) == 0) {
        savedModes_ = modes;
        haveSavedModes_.store(true);
        makeRawModes(modes);
        ::tcsetattr(fd_, TCSANOW, &modes);
    }

    if (!pump_) pump_ = std::make_unique<OutputPump>(fd_);
    pump_->resume();
    out_.clear();
    drawWhole();
    restored_.store(false);
    changeComplete();
}

// The set-up sequence (which clears the terminal), then every cell the model
// holds and its cursor.
void TerminalRenderer::drawWhole() {
    // Too small, the screen would be garbled (columns past the edge, rows
    // piled onto the last): a notice until a resize makes room.
    int rows = 0, columns = 0;
    tooSmall_ = terminalTooSmall(fd_, rows, columns);
    if (tooSmall_) {
        out_ += sizeNotice(rows, columns);
        out_ += kHideCursor;
        noticeQueued_ = true;
        termRow_ = 0;
        termColumn_ = 0;
        shownVisible_ = false;
        return;
    }
    out_ += kSetUp;
    termRow_ = 0;  // DECSTBM homes the cursor, but not every terminal agrees on where
    termColumn_ = 0;
    shownVisible_ = false;
    cursorRow_ = screen_.cursorRow();
    cursorColumn_ = screen_.cursorColumn();
    cursorVisible_ = screen_.cursorVisible();
    cursorShape_ = screen_.cursorShape();
    // Whatever the model already holds (output before the attach) is drawn.
    for (int row = 1; row <= Screen::kRows; ++row)
        for (int column = 1; column <= Screen::kColumns; ++column)
            if (const std::uint8_t code = screen_.cell(row, column); code != ' ') cellChanged(row, column, code);
    rowsChanged_ = true;
}

void TerminalRenderer::restore() noexcept {
    if (restored_.exchange(true)) return;
    // A write of the program thread may be under way; let it finish so the
    // restore sequence is not cut into. Bounded: when restore runs in a signal
    // handler on that very thread, the write will never finish.
    for (int i = 0; i < kWriterWaitSteps && writing_.load(); ++i) {
        struct timespec step {0, kWriterWaitStepNs};
        ::nanosleep(&step, nullptr);
    }
    FixedText text;
    if (pump_ && !pump_->drain(kFinalDrawWaitMs)) {
        // A stalled terminal: whatever it still had to take is given up, and
        // CAN ends an escape sequence it may have been cut inside.
        pump_->abandon();
        text.append("\x18");
    }
    text.append(kRestore);
    text.append(linuxConsole_ ? kLinuxDefaultCursor : kDefaultCursor);
    // Like a PC leaving a program: the last screen stays, the shell goes on
    // below the last row that holds anything.
    const int lastRow = lastUsedRow_.load();
    if (lastRow > 0) {
        text.append("\x1b[");
        text.appendNumber(lastRow);
        text.append(";1H\r\n");
    } else {
        text.append("\x1b[H");
    }
    writeAll(fd_, text.bytes, text.length);
    if (haveSavedModes_.load()) ::tcsetattr(fd_, TCSANOW, &savedModes_);
}

void TerminalRenderer::moveTo(int row, int column) {
    if (row == termRow_ && column == termColumn_) return;
    out_ += "\x1b[";
    appendNumber(out_, row);
    out_ += ';';
    appendNumber(out_, column);
    out_ += 'H';
    termRow_ = row;
    termColumn_ = column;
}

void TerminalRenderer::appendCursorShape(CursorShape shape) {
    if (linuxConsole_)
        out_ += shape == CursorShape::underline ? kLinuxUnderlineCursor : kLinuxHalfCursor;
    else
        out_ += shape == CursorShape::underline ? kUnderlineCursor : kBlockCursor;
}

void TerminalRenderer::cellChanged(int row, int column, std::uint8_t code) {
    moveTo(row, column);
    out_ += glyphUtf8(code);
    // Without auto-wrap the cursor sticks at the last column; whether it does
    // on a narrower terminal is unknown, so the next write positions afresh.
    termColumn_ = column < Screen::kColumns ? column + 1 : 0;
    rowsChanged_ = true;
}

void TerminalRenderer::scrolledUp() {
    out_ += kScrollWindow;
    termRow_ = Screen::kWindowRows;
    termColumn_ = 1;
    rowsChanged_ = true;
}

void TerminalRenderer::cleared(bool wholeScreen) {
    if (wholeScreen) {
        out_ += kClearAll;
    } else {
        out_ += kClearWindow;
        termRow_ = Screen::kWindowRows;
        termColumn_ = 1;
    }
    rowsChanged_ = true;
}

void TerminalRenderer::cursorChanged(int row, int column, bool visible, CursorShape shape) {
    cursorRow_ = row;
    cursorColumn_ = column;
    cursorVisible_ = visible;
    cursorShape_ = shape;
    if (!visible && shownVisible_) {
        out_ += kHideCursor;
        shownVisible_ = false;
    }
}

void TerminalRenderer::bell() { out_ += '\a'; }

void TerminalRenderer::changeComplete() {
    if (!active()) {
        out_.clear();
        return;
    }
    // After a resize the terminal may have reflowed or dropped what it
    // showed: draw it all again, this change included.
    if (resized_.exchange(false)) {
        out_.clear();
        drawWhole();
    }
    if (tooSmall_) {  // the model goes on; only the notice is shown
        if (!noticeQueued_) out_.clear();
        noticeQueued_ = false;
        writeOut();
        return;
    }
    // The terminal's cursor ends on the model's, shown or not, so a cursor
    // made visible appears in the right place; the pending-wrap column shows
    // on the last cell.
    moveTo(cursorRow_, cursorColumn_ > Screen::kColumns ? Screen::kColumns : cursorColumn_);
    if (cursorVisible_ && (!shownVisible_ || shownShape_ != cursorShape_)) {
        appendCursorShape(cursorShape_);
        out_ += kShowCursor;
        shownVisible_ = true;
        shownShape_ = cursorShape_;
    }
    if (rowsChanged_) {
        lastUsedRow_.store(screen_.lastUsedRow());
        rowsChanged_ = false;
    }
    writeOut();
}

void TerminalRenderer::writeOut() {
    if (out_.empty()) return;
    // Paired with restore(): either restore sees this hand-over in progress
    // and waits, or this one sees the restore and is dropped.
    writing_.store(true);
    if (!restored_.load()) {
        if (pump_->waiting() > kBehindLimit) {
            // The terminal fell far behind: it gets the screen as it is now.
            out_.clear();
            drawWhole();
            finishWhole();
            pump_->replace(out_);
        } else {
            pump_->post(out_);
        }
    }
    writing_.store(false);
    out_.clear();
}

// After drawWhole: the cursor on the model's, shown as the model has it.
void TerminalRenderer::finishWhole() {
    moveTo(cursorRow_, cursorColumn_ > Screen::kColumns ? Screen::kColumns : cursorColumn_);
    if (cursorVisible_) {
        appendCursorShape(cursorShape_);
        out_ += kShowCursor;
        shownVisible_ = true;
        shownShape_ = cursorShape_;
    }
    if (rowsChanged_) {
        lastUsedRow_.store(screen_.lastUsedRow());
        rowsChanged_ = false;
    }
}

// ---------------------------------------------------------------------------
// PlainTextWriter

void PlainTextWriter::cleared(bool) {
    // Keeps the screens of a scripted run on separate lines.
    if (midLine_) {
        out_ += '\n';
        midLine_ = false;
    }
}

void PlainTextWriter::bell() { out_ += '\a'; }

void PlainTextWriter::characterWritten(std::uint8_t code) {
    if (code == '\n') {
        out_ += '\n';
        midLine_ = false;
    } else {
        out_ += glyphUtf8(code);
        midLine_ = true;
    }
}

void PlainTextWriter::changeComplete() {
    const std::size_t lineEnd = out_.rfind('\n');
    if (lineEnd == std::string::npos) return;
    writeAll(fd_, out_.data(), lineEnd + 1);
    out_.erase(0, lineEnd + 1);
}

void PlainTextWriter::flush() {
    if (out_.empty()) return;
    writeAll(fd_, out_.data(), out_.size());
    out_.clear();
}

}  // namespace lf
