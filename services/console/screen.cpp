/*
 * Keeps the cells and cursor of the screen in memory and tells one optional observer about each
 * change after the model holds it. Characters enter through putChar, which either acts on a
 * control code or stores a glyph and advances the cursor. Wrapping and scrolling go through
 * newLine and stay within rows 1 to 24, so row 25 changes only through setCell or a clear of the
 * whole screen. Batches nest, and closing the outermost one tells the observer that the change is
 * complete.
 */
#include "services/console/screen.h"

#include "services/device/tone.h"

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
// One past the last column: the row is full, but the next row is not started until another glyph
// comes.
constexpr int kPendingWrap = Screen::kColumns + 1;

}  // namespace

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
    // For a blank row the search gives npos, and npos + 1 is 0, so the whole text is erased.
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

// A character that wraps opens a second Batch inside putChar's; the depth count keeps that inner
// one from ending the change early.
void Screen::endBatch() {
    if (--batchDepth_ == 0 && observer_) observer_->changeComplete();
}

void Screen::notifyCursor() {
    if (observer_) observer_->cursorChanged(row_, column_, cursorVisible_, cursorShape_);
}

void Screen::writeGlyph(std::uint8_t code) {
    // The wrap happens here and not after column 80, so filling the last cell of row 24 does not
    // scroll until one more glyph is written.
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
        // Writes at least one blank, so a tab at a stop goes on to the next: column 1 leads to 9,
        // and 9 to 17. From column 73 it ends at 81, the pending wrap.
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
        // Row 25 keeps its contents, unlike in clearScreen.
        clearRows(kWindowRows);
        if (observer_) observer_->cleared(false);
        row_ = 1;
        column_ = 1;
        notifyCursor();
        return;
    case kCursorRight:
        // From column 80 or the pending wrap the cursor goes to the start of the next row; at the
        // end of row 24 it stays, and nothing scrolls.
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
    // Going down from the top, each row is copied before it is overwritten. Row 24 is the last one
    // read, so row 25 stays in place.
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

// A position off the screen is ignored. Observers get no characterWritten for it, so plain-text
// output does not show these cells.
void Screen::setCell(int row, int column, std::uint8_t code) {
    if (row < 1 || row > kRows || column < 1 || column > kColumns) return;
    Batch batch(*this);
    cells_[row - 1][column - 1] = code;
    if (observer_) observer_->cellChanged(row, column, code);
}

void Screen::setCursor(int row, int column) {
    Batch batch(*this);
    // Row 25 is out of the cursor's reach: a request for it lands on row 24. Column 81 is allowed,
    // so a pending wrap can be put back.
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

// The model is never deleted, so it can still be used while static objects are destroyed at exit.
Screen& screen() {
    static Screen& instance = *new Screen;
    return instance;
}

}  // namespace lf
