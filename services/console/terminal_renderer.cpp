#include "services/console/terminal_renderer.h"

#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "services/console/glyphs.h"
#include "services/console/raw_modes.h"
#include "services/console/size_notice.h"
#include "services/console/terminal_write.h"

namespace lf {

namespace {

// Terminal set-up: light grey on black before the clear so the cleared screen
// takes that background; no auto-wrap, since the model does all wrapping and
// a full row must not scroll a terminal of exactly 80 columns. Then the scroll
// region: the text window, so scrolling leaves row 25 alone.
constexpr std::string_view kSetUp =
    "\x1b[0;37;40m"
    "\x1b[?7l"
    "\x1b[?25l"
    "\x1b[2J";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kClearLine = "\x1b[2K";
constexpr std::string_view kClearAbove = "\x1b[1J";
constexpr std::string_view kClearAll = "\x1b[2J";
constexpr std::string_view kNoticeColours = "\x1b[7m";  // reverse video: the notice is no screen text
constexpr std::string_view kScreenColours = "\x1b[0;37;40m";
constexpr char kShortNotice[] =
    "24 rows: the screen shows rows 1-24, or 2-25 while the Ctrl-T key labels are on";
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

constexpr int kWriterWaitSteps = 50;     // restore waits up to 50 ms for a change being handed over
constexpr long kWriterWaitStepNs = 1000000;
// At every end the last screen is drawn in full before the terminal is put
// back, unless the terminal takes nothing for this long.
constexpr int kFinalDrawWaitMs = 500;
// Drawing is written by a thread of its own, so the program never waits for
// the terminal. One that falls this far behind (a stalled remote session) has
// what it missed replaced by a whole redraw, which stays a few kilobytes.
constexpr std::size_t kBehindLimit = 64 * 1024;

// The decimal digits of `n` (not negative), last digit first; their count.
int reversedDigits(int n, char (&digits)[12]) noexcept {
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    return count;
}

void appendNumber(std::string& out, int n) {
    char digits[12];
    for (int count = reversedDigits(n, digits); count > 0;) out += digits[--count];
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
        for (int count = reversedDigits(n, digits); count > 0 && length < sizeof bytes;) bytes[length++] = digits[--count];
    }
};

}  // namespace

TerminalRenderer::TerminalRenderer(int fd, const Screen& screen) : fd_(fd), screen_(screen) {
    out_.reserve(8192);
}

const char* TerminalRenderer::shortTerminalNotice() {
    static_assert(sizeof kShortNotice - 1 <= Screen::kColumns);
    return kShortNotice;
}

void TerminalRenderer::discardTyped() const noexcept {
    if (!discardAtRestore_.load()) return;
    // A background job's flush would take what the shell's user typed.
    const pid_t foreground = ::tcgetpgrp(fd_);
    if (foreground > 0 && foreground != ::getpgrp()) return;
    ::tcflush(fd_, TCIFLUSH);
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
        discardAtRestore_.store(noKeysRead_.load());
        if (noKeysRead_.load()) keepSignalKeys(modes);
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
    const bool sizeKnown = terminalSize(fd_, rows, columns);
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
    viewRows_ = sizeKnown && rows < Screen::kRows ? Screen::kWindowRows : Screen::kRows;
    viewTop_ = chosenViewTop();
    out_ += kSetUp;
    out_ += "\x1b[1;";
    appendNumber(out_, windowBottom());
    out_ += 'r';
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
    // The first time the screen is short of a row, its last row says how the
    // 25 rows are shown, for a few seconds.
    if (viewRows_ == Screen::kRows) noticeShowing_ = false;
    if (viewRows_ < Screen::kRows && !noticeGiven_) {
        noticeGiven_ = true;
        noticeShowing_ = true;
        noticeUntil_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(noticeMs_);
    }
    bottomTouched_ = noticeShowing_;
}

int TerminalRenderer::chosenViewTop() const {
    if (viewRows_ >= Screen::kRows || screen_.cursorRow() < 2) return 1;
    for (int column = 1; column <= Screen::kColumns; ++column)
        if (screen_.cell(Screen::kRows, column) != ' ') return 2;
    return 1;
}

void TerminalRenderer::drawCell(int row, int column, std::uint8_t code) {
    moveTo(row, column);
    out_ += glyphUtf8(code);
    // Without auto-wrap the cursor sticks at the last column; whether it does
    // on a narrower terminal is unknown, so the next write positions afresh.
    termColumn_ = column < Screen::kColumns ? column + 1 : 0;
}

// A terminal row drawn again from the model.
void TerminalRenderer::redrawRow(int row) {
    out_ += "\x1b[";
    appendNumber(out_, row);
    out_ += ";1H";
    out_ += kClearLine;
    termRow_ = row;
    termColumn_ = 1;
    const int modelRow = row + viewTop_ - 1;
    for (int column = 1; column <= Screen::kColumns; ++column)
        if (const std::uint8_t code = screen_.cell(modelRow, column); code != ' ') drawCell(row, column, code);
}

void TerminalRenderer::drawNotice() {
    moveTo(viewRows_, 1);
    out_ += kNoticeColours;
    std::string_view text = kShortNotice;
    out_ += text;
    out_.append(Screen::kColumns - text.size(), ' ');
    out_ += kScreenColours;
    termColumn_ = 0;
}

bool TerminalRenderer::noticeExpired() const {
    return noticeShowing_ && std::chrono::steady_clock::now() >= noticeUntil_;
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
    // What was typed at a program that reads no keys is not left for the shell.
    discardTyped();
    if (haveSavedModes_.load()) ::tcsetattr(fd_, TCSANOW, &savedModes_);
}

bool TerminalRenderer::restoreRecipe(struct termios& modes, std::string& bytes) const {
    if (!haveSavedModes_.load()) return false;
    modes = savedModes_;
    bytes = std::string(kRestore) + std::string(linuxConsole_ ? kLinuxDefaultCursor : kDefaultCursor) + "\r\n";
    return true;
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
    rowsChanged_ = true;
    const int shownRow = terminalRow(row);
    if (shownRow < 1 || shownRow > viewRows_) return;  // out of a 24-row view
    if (shownRow == viewRows_) bottomTouched_ = true;
    drawCell(shownRow, column, code);
}

void TerminalRenderer::scrolledUp() {
    // A line feed at the region's bottom.
    const int bottom = windowBottom();
    out_ += "\x1b[";
    appendNumber(out_, bottom);
    out_ += ";1H\n";
    termRow_ = bottom;
    termColumn_ = 1;
    rowsChanged_ = true;
    if (noticeShowing_ && bottom == viewRows_) {
        // The notice went up with the text: that row is the model's again.
        redrawRow(bottom - 1);
        bottomTouched_ = true;
    }
}

void TerminalRenderer::cleared(bool wholeScreen) {
    if (wholeScreen) {
        out_ += kClearAll;
        bottomTouched_ = true;
    } else {
        // The window's last row, then all above it.
        const int bottom = windowBottom();
        out_ += "\x1b[";
        appendNumber(out_, bottom);
        out_ += ";1H";
        out_ += kClearLine;
        out_ += kClearAbove;
        termRow_ = bottom;
        termColumn_ = 1;
        if (bottom == viewRows_) bottomTouched_ = true;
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
    } else if (!tooSmall_ && chosenViewTop() != viewTop_) {
        // Row 25 came into a 24-row view or left it: drawn anew, shifted.
        out_.clear();
        drawWhole();
    }
    if (tooSmall_) {  // the model goes on; only the notice is shown
        if (!noticeQueued_) out_.clear();
        noticeQueued_ = false;
        writeOut();
        return;
    }
    finishChange();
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
            finishChange();
            pump_->replace(out_);
        } else {
            pump_->post(out_);
        }
    }
    writing_.store(false);
    out_.clear();
}

// The end of a change, and of a whole redraw: the terminal's cursor ends on
// the model's, shown or not, so a cursor made visible appears in the right
// place; the pending-wrap column shows on the last cell. (After drawWhole the
// terminal shows no cursor, so one the model shows is shown again.)
void TerminalRenderer::finishChange() {
    if (noticeShowing_) {
        if (noticeExpired()) {
            noticeShowing_ = false;
            redrawRow(viewRows_);
            rowsChanged_ = true;
        } else if (bottomTouched_) {
            drawNotice();
        }
    }
    bottomTouched_ = false;
    moveTo(terminalRow(cursorRow_), cursorColumn_ > Screen::kColumns ? Screen::kColumns : cursorColumn_);
    if (cursorVisible_ && (!shownVisible_ || shownShape_ != cursorShape_)) {
        appendCursorShape(cursorShape_);
        out_ += kShowCursor;
        shownVisible_ = true;
        shownShape_ = cursorShape_;
    }
    if (rowsChanged_) {
        // In terminal rows; the notice's row counts while it stands.
        const int used = screen_.lastUsedRow();
        int lastRow = used == 0 ? 0 : std::clamp(terminalRow(used), 1, viewRows_);
        if (noticeShowing_) lastRow = viewRows_;
        lastUsedRow_.store(lastRow);
        rowsChanged_ = false;
    }
}

}  // namespace lf
