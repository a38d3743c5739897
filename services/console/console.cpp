#include "services/console/console.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "services/console/terminal.h"
#include "services/ground/numeric.h"
#include "services/device/tone.h"
#include "services/ground/program_end.h"

namespace lf {

namespace {

// Control codes of the character output rules.
constexpr std::uint8_t kBell = 7;
constexpr std::uint8_t kTab = 9;
constexpr std::uint8_t kLineFeed = 10;
constexpr std::uint8_t kHome = 11;
constexpr std::uint8_t kFormFeed = 12;  // clears the window
constexpr std::uint8_t kCarriageReturn = 13;
constexpr std::uint8_t kCursorRight = 28;
constexpr std::uint8_t kCursorLeft = 29;
constexpr std::uint8_t kCursorUp = 30;
constexpr std::uint8_t kCursorDown = 31;
constexpr std::uint8_t kBlank = 32;

constexpr int kTabStop = 8;
constexpr int kZoneWidth = 14;
constexpr std::size_t kLongItem = 256;  // an item this long always starts a new line (except at 0)
constexpr int kPendingWrap = Screen::kColumns + 1;

constexpr int kCarriedDigits = 16;  // the exact value is first rounded to these
constexpr int kShownDigits = 7;
constexpr int kMaxFixedPower = 7;   // beyond 10^7 either way the exponent form is used

}  // namespace

// ---------------------------------------------------------------------------
// Screen

Screen::Screen() {
    for (auto& row : cells_) row.fill(kBlank);
}

std::uint8_t Screen::cell(int row, int column) const {
    if (row < 1 || row > kRows || column < 1 || column > kColumns) return kBlank;
    return cells_[row - 1][column - 1];
}

std::string Screen::rowText(int row) const {
    if (row < 1 || row > kRows) return std::string(kColumns, ' ');
    const auto& cells = cells_[row - 1];
    return std::string(cells.begin(), cells.end());
}

std::string Screen::rowTrimmed(int row) const {
    std::string text = rowText(row);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

std::string Screen::dump() const {
    std::string text;
    for (int row = 1; row <= kRows; ++row) {
        if (row > 1) text += '\n';
        text += rowTrimmed(row);
    }
    return text;
}

int Screen::lastUsedRow() const {
    for (int row = kRows; row >= 1; --row)
        for (std::uint8_t code : cells_[row - 1])
            if (code != kBlank) return row;
    return 0;
}

void Screen::endBatch() {
    if (--batchDepth_ == 0 && observer_) observer_->changeComplete();
}

void Screen::notifyCursor() {
    if (observer_) observer_->cursorChanged(row_, column_, cursorVisible_, cursorShape_);
}

void Screen::writeGlyph(std::uint8_t code) {
    if (column_ == kPendingWrap) newLine();
    cells_[row_ - 1][column_ - 1] = code;
    if (observer_) {
        observer_->cellChanged(row_, column_, code);
        observer_->characterWritten(code);
    }
    ++column_;
    notifyCursor();
}

void Screen::putChar(std::uint8_t code) {
    Batch batch(*this);
    switch (code) {
    case kBell:
        // What is already written shows before the wait, not after it.
        if (observer_) observer_->changeComplete();
        toneDriver().waitUntilSilent();
        if (observer_) observer_->bell();
        return;
    case kTab:
        do writeGlyph(kBlank);
        while ((column_ - 1) % kTabStop != 0);
        return;
    case kLineFeed:
    case kCarriageReturn:
        newLine();
        return;
    case kHome:
        row_ = 1;
        column_ = 1;
        notifyCursor();
        return;
    case kFormFeed:
        clearRows(kWindowRows);
        if (observer_) observer_->cleared(false);
        row_ = 1;
        column_ = 1;
        notifyCursor();
        return;
    case kCursorRight:
        if (column_ < kColumns) {
            ++column_;
        } else if (row_ < kWindowRows) {
            ++row_;
            column_ = 1;
        }
        notifyCursor();
        return;
    case kCursorLeft:
        if (column_ > 1) {
            --column_;
        } else if (row_ > 1) {
            --row_;
            column_ = kColumns;
        }
        notifyCursor();
        return;
    case kCursorUp:
        if (row_ > 1) --row_;
        notifyCursor();
        return;
    case kCursorDown:
        if (row_ < kWindowRows) ++row_;
        notifyCursor();
        return;
    default:
        writeGlyph(code);
        return;
    }
}

void Screen::newLine() {
    Batch batch(*this);
    column_ = 1;
    if (row_ < kWindowRows)
        ++row_;
    else
        scrollUp();
    if (observer_) observer_->characterWritten(kLineFeed);
    notifyCursor();
}

void Screen::scrollUp() {
    for (int row = 1; row < kWindowRows; ++row) cells_[row - 1] = cells_[row];
    cells_[kWindowRows - 1].fill(kBlank);
    if (observer_) observer_->scrolledUp();
}

void Screen::clearRows(int lastRow) {
    for (int row = 1; row <= lastRow; ++row) cells_[row - 1].fill(kBlank);
}

void Screen::clearScreen() {
    Batch batch(*this);
    clearRows(kRows);
    if (observer_) observer_->cleared(true);
    row_ = 1;
    column_ = 1;
    notifyCursor();
}

void Screen::setCell(int row, int column, std::uint8_t code) {
    if (row < 1 || row > kRows || column < 1 || column > kColumns) return;
    Batch batch(*this);
    cells_[row - 1][column - 1] = code;
    if (observer_) observer_->cellChanged(row, column, code);
}

void Screen::setCursor(int row, int column) {
    Batch batch(*this);
    row_ = row < 1 ? 1 : row > kWindowRows ? kWindowRows : row;
    column_ = column < 1 ? 1 : column > kPendingWrap ? kPendingWrap : column;
    notifyCursor();
}

void Screen::showCursor(CursorShape shape) {
    Batch batch(*this);
    cursorVisible_ = true;
    cursorShape_ = shape;
    notifyCursor();
}

void Screen::hideCursor() {
    Batch batch(*this);
    cursorVisible_ = false;
    notifyCursor();
}

// ---------------------------------------------------------------------------
// The process's screen and its terminal

namespace {

// Never destroyed: restoreTerminal may run from another thread, or from an
// atexit handler, while static objects are being torn down.
std::atomic<TerminalRenderer*> gRenderer{nullptr};
PlainTextWriter* gPlainText = nullptr;
std::atomic<int> gTerminalFd{-1};

}  // namespace

Screen& screen() {
    static Screen& instance = *new Screen;
    return instance;
}

namespace {

// Set-up and drawing from a background job would change the modes under
// the shell's feet. The kernel would stop the job with SIGTTOU, which the
// program answers itself: the screen waits, the program stops in order.
bool startUnlessInBackground(TerminalRenderer& renderer, int fd) {
    if (terminalInBackground(fd)) {
        requestStop(SIGTTOU);
        return false;
    }
    renderer.start();  // resumes after a restoreTerminal; nothing while attached
    return true;
}

}  // namespace

bool terminalInBackground(int fd) {
    const pid_t foreground = ::tcgetpgrp(fd);
    return foreground > 0 && foreground != ::getpgrp();
}

void attachTerminalRenderer() {
    if (TerminalRenderer* renderer = gRenderer.load()) {
        startUnlessInBackground(*renderer, gTerminalFd.load());
        return;
    }
    if (gPlainText) return;
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    struct termios probe {};
    if (fd >= 0 && ::tcgetattr(fd, &probe) == 0) {
        auto* renderer = new TerminalRenderer(fd, screen());
        gTerminalFd.store(fd);
        screen().setObserver(renderer);
        gRenderer.store(renderer);
        startUnlessInBackground(*renderer, fd);
        // A return from main or exit() elsewhere must not leave a raw terminal.
        std::atexit(restoreTerminal);
        struct sigaction resize {};
        resize.sa_handler = [](int) {
            if (TerminalRenderer* r = gRenderer.load()) r->noteResize();
        };
        resize.sa_flags = SA_RESTART;
        sigemptyset(&resize.sa_mask);
        sigaction(SIGWINCH, &resize, nullptr);
        return;
    }
    if (fd >= 0) ::close(fd);
    gPlainText = new PlainTextWriter(STDOUT_FILENO);
    screen().setObserver(gPlainText);
}

int terminalFd() { return gTerminalFd.load(); }

void refreshTerminal() {
    if (TerminalRenderer* renderer = gRenderer.load()) renderer->refreshIfResized();
}

void flushPendingOutput() {
    if (gPlainText) gPlainText->flush();
}

void restoreTerminal() noexcept {
    if (TerminalRenderer* renderer = gRenderer.load()) renderer->restore();
}

// ---------------------------------------------------------------------------
// Output operations

namespace {

void endItem(PrintSeparator separator) {
    Screen& s = screen();
    switch (separator) {
    case PrintSeparator::none:
        return;
    case PrintSeparator::end:
        s.newLine();
        return;
    case PrintSeparator::zone: {
        const int c = printPosition();
        const int blanks = kZoneWidth - c % kZoneWidth;
        if (Screen::kColumns - c >= blanks + kZoneWidth)
            for (int i = 0; i < blanks; ++i) s.putChar(kBlank);
        else
            s.newLine();
        return;
    }
    }
}

void printText(const Text& item, PrintSeparator separator) {
    Screen& s = screen();
    Screen::Batch batch(s);
    const int c = printPosition();
    if (c > 0 && (item.size() > static_cast<std::size_t>(Screen::kColumns - c) || item.size() >= kLongItem))
        s.newLine();
    for (unsigned char code : item) s.putChar(code);
    endItem(separator);
}

}  // namespace

void clearScreen() { screen().clearScreen(); }

void printItem(const Text& value, PrintSeparator separator) { printText(value, separator); }

void printItem(const char* value, PrintSeparator separator) { printText(Text(value), separator); }

void printItem(float value, PrintSeparator separator) { printText(numberText(value) + ' ', separator); }

void printItem(std::int16_t value, PrintSeparator separator) { printText(numberText(value) + ' ', separator); }

void writeText(const Text& t) {
    Screen& s = screen();
    Screen::Batch batch(s);
    for (unsigned char code : t) s.putChar(code);
}

void writeChar(std::uint8_t code) { screen().putChar(code); }

int printPosition() { return screen().cursorColumn() - 1; }

// ---------------------------------------------------------------------------
// Number texts

Text numberText(float value) {
    if (value == 0.0f) return " 0";  // -0 too
    Text text(1, std::signbit(value) ? '-' : ' ');
    if (!std::isfinite(value)) {
        // No variable holds one (toSingle refuses them); say so rather than
        // misreading the digits below.
        text += std::isnan(value) ? "NaN" : "INF";
        return text;
    }

    // The single widens exactly, and the C library's conversion is exact, so
    // this is the decimal expansion rounded to 16 significant digits:
    // "d.ddddddddddddddde+XX".
    char expansion[48];
    std::snprintf(expansion, sizeof expansion, "%.*Le", kCarriedDigits - 1, std::fabs(static_cast<Ext>(value)));
    char digits[kCarriedDigits];
    digits[0] = expansion[0];
    std::memcpy(digits + 1, expansion + 2, kCarriedDigits - 1);
    int leadPower = std::atoi(std::strchr(expansion, 'e') + 1);  // power of ten of digits[0]

    // Second rounding, to 7 digits, halves away from zero.
    if (digits[kShownDigits] >= '5') {
        int i = kShownDigits - 1;
        while (i >= 0 && digits[i] == '9') digits[i--] = '0';
        if (i >= 0) {
            ++digits[i];
        } else {
            digits[0] = '1';
            ++leadPower;
        }
    }
    int count = kShownDigits;
    while (count > 1 && digits[count - 1] == '0') --count;

    const int lastPower = leadPower - (count - 1);  // E: the power of the last digit
    const int before = leadPower + 1;               // P: digits before the point

    if (std::abs(lastPower) > kMaxFixedPower || before > kMaxFixedPower) {
        text += digits[0];
        if (count > 1) {
            text += '.';
            text.append(digits + 1, count - 1);
        }
        const int exponent = before - 1;
        char field[16];
        std::snprintf(field, sizeof field, "E%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        text += field;
    } else if (before <= 0) {
        text += '.';
        text.append(static_cast<std::size_t>(-before), '0');
        text.append(digits, count);
    } else if (before >= count) {
        text.append(digits, count);
        text.append(static_cast<std::size_t>(before - count), '0');
    } else {
        text.append(digits, before);
        text += '.';
        text.append(digits + before, count - before);
    }
    return text;
}

Text numberText(std::int16_t value) {
    Text text(1, value < 0 ? '-' : ' ');
    text += std::to_string(std::abs(static_cast<int>(value)));
    return text;
}

Text hexText(std::int32_t n) {
    char digits[12];
    std::snprintf(digits, sizeof digits, "%X", static_cast<unsigned>(static_cast<std::uint32_t>(n)));
    return digits;
}

}  // namespace lf
