/*
 * Edits one line of text in place on the screen and hands it back at Enter. run() takes one key at
 * a time and dispatches it; the handlers change the text and the position first, then call
 * redraw() or placeCursor() to bring the screen in line with them. Indexes in the text become
 * screen cells by counting from where the line started, and that start is corrected after each
 * written character because the window may scroll. The position never passes the end of the text,
 * and the edits rely on that.
 */
#include "services/console/line_editor.h"

#include <algorithm>
#include <string>

#include "services/console/screen.h"
#include "services/console/print.h"
#include "services/console/keyboard.h"
#include "services/console/pc_keys.h"
#include "services/ground/program_end.h"

namespace lf {

namespace {

constexpr std::uint8_t kBell = 7;

using namespace pc_key;

constexpr int kLabelRow = Screen::kRows;
constexpr int kLabelSlot = 8;
constexpr int kFunctionKeys = 10;

bool isWordCharacter(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Each number starts a slot of eight columns: 1 stands at index 0, 2 at index 8. Only 10 needs two
// cells and takes indexes 72 and 73.
std::string functionKeyLine() {
    std::string line(Screen::kColumns, ' ');
    for (int k = 0; k < kFunctionKeys; ++k) {
        const int number = k + 1;
        auto column = static_cast<std::size_t>(k * kLabelSlot);
        if (number >= 10) line[column++] = static_cast<char>('0' + number / 10);
        line[column] = static_cast<char>('0' + number % 10);
    }
    return line;
}

// Shows the cursor for as long as the editor waits for a key.
class CursorShown {
public:
    explicit CursorShown(bool insert) { screen().showCursor(insert ? CursorShape::halfBlock : CursorShape::underline); }
    ~CursorShown() { screen().hideCursor(); }
    CursorShown(const CursorShown&) = delete;
    CursorShown& operator=(const CursorShown&) = delete;
};

class LineEditor {
public:
    explicit LineEditor(bool cursorToEnd) : cursorToEnd_(cursorToEnd) {}
    Text run();
    /// Valid after run(): the cell after the line's last character.
    ScreenCell lineEnd() const { return lineEndCell(); }

private:
    enum class Outcome { Editing, Done };

    Outcome handle(const Key& key);
    Outcome handleCharacter(std::uint8_t code);
    Outcome handleExtended(std::uint8_t scan);

    void store(std::uint8_t c);
    void storeTab();
    void backspace();
    void deleteAtCursor();
    void moveLeft();
    void moveRight();
    void moveTo(std::size_t position);
    void wordLeft();
    void wordRight();
    void deleteToEnd();
    void eraseLine();
    [[noreturn]] void breakOff();
    void bell() { writeChar(kBell); }

    ScreenCell characterCell(std::size_t index) const;
    ScreenCell lineEndCell() const;
    ScreenCell cursorCell() const;
    void redraw(std::size_t from, std::size_t oldLength);
    void writeAt(std::size_t index, std::uint8_t c);
    void placeCursor();

    Text line_;
    // Index of the character under the cursor, from 0 to line_.size(); the upper end is the cell
    // after the text, where typing appends.
    std::size_t position_ = 0;
    // Typing, Tab, Backspace and Del leave this mode as it is; cursor moves and the larger
    // erasures switch it off.
    bool insert_ = false;
    int startRow_ = 1;  // row of the line's first cell; moves up when the window scrolls
    int base_ = 0;      // cells before the line on its first row (0..80)
    bool cursorToEnd_;
};

Text LineEditor::run() {
    startRow_ = screen().cursorRow();
    // With a wrap pending the column is 81 and base_ becomes 80, so the first character falls on
    // column 1 of the next row.
    base_ = screen().cursorColumn() - 1;
    for (;;) {
        Key key;
        // Keys already queued are handled without showing the cursor; it appears only when the
        // editor has to wait.
        if (!keyboard().take(key)) {
            const CursorShown shown(insert_);
            key = keyboard().waitKey();
        }
        // One key's echo reaches the terminal as one write.
        const Screen::Batch batch(screen());
        // line_ is a member, so the caller gets a copy and lineEnd() can still measure the text
        // afterwards.
        if (handle(key) == Outcome::Done) return line_;
    }
}

LineEditor::Outcome LineEditor::handle(const Key& key) {
    if (key.ctrlBreak) breakOff();
    // A zero character code marks an extended key, which is told by its scan code alone.
    return key.code != 0 ? handleCharacter(key.code) : handleExtended(key.scan);
}

LineEditor::Outcome LineEditor::handleCharacter(std::uint8_t code) {
    switch (code) {
    case kEnter:
        insert_ = false;
        // Without cursorToEnd_ the cursor stays inside the text, and the caller has to use
        // lineEnd() to find where the text stops.
        if (cursorToEnd_) moveTo(line_.size());
        return Outcome::Done;
    case kBackspace: backspace(); break;
    case kCtrlBracket: moveLeft(); break;
    case kCtrlBackslash: moveRight(); break;
    case kCtrlK: moveTo(0); break;
    case kCtrlN: moveTo(line_.size()); break;
    case kCtrlB: wordLeft(); break;
    case kCtrlF: wordRight(); break;
    case kCtrlE: deleteToEnd(); break;
    case kEsc:
    case kCtrlU: eraseLine(); break;
    case kCtrlR: insert_ = !insert_; break;
    case kTab: storeTab(); break;
    case kLineFeed: insert_ = false; break;
    // breakOff() does not return, so control cannot run on into the next case.
    case kCtrlC: breakOff();
    case kCtrlT: toggleFunctionKeyLine(); break;
    case kCtrlG:
    case kCtrlL:
    case kCtrlCaret:
    case kCtrlUnderscore: bell(); break;
    default: store(code); break;
    }
    return Outcome::Editing;
}

LineEditor::Outcome LineEditor::handleExtended(std::uint8_t scan) {
    switch (scan) {
    case kScanHome: moveTo(0); return Outcome::Editing;
    case kScanEnd: moveTo(line_.size()); return Outcome::Editing;
    case kScanLeft: moveLeft(); return Outcome::Editing;
    case kScanRight: moveRight(); return Outcome::Editing;
    case kScanCtrlLeft: wordLeft(); return Outcome::Editing;
    case kScanCtrlRight: wordRight(); return Outcome::Editing;
    case kScanCtrlEnd: deleteToEnd(); return Outcome::Editing;
    case kScanIns: insert_ = !insert_; return Outcome::Editing;
    case kScanDel: deleteAtCursor(); return Outcome::Editing;
    case kScanCtrl2:
    case kScanShiftTab:
    case kScanPageUp:
    case kScanPageDown:
    case kScanCtrlPageUp: return Outcome::Editing;
    case kScanUp:
    case kScanDown:
    case kScanCtrlHome:
    case kScanCtrlPageDown: bell(); return Outcome::Editing;
    default: break;
    }
    // These keys are swallowed silently, unlike the unknown keys below, which ring the bell. The
    // range tests depend on the scan codes of each group being contiguous.
    const bool functionKey = (scan >= kScanF1 && scan <= kScanF10) || (scan >= kScanShiftF1 && scan <= kScanAltF10) ||
                             (scan >= kScanF11 && scan <= kScanAltF12);
    const bool altDigit = scan >= kScanAlt1 && scan <= kScanAltEquals;
    if (functionKey || altDigit) return Outcome::Editing;
    bell();  // Alt with a letter, and every other key without a meaning here
    return Outcome::Editing;
}

void LineEditor::store(std::uint8_t c) {
    const std::size_t oldLength = line_.size();
    // At the end of the text there is nothing to overwrite, so both modes grow the line there. A
    // full line still accepts overwriting inside it, since the length limit is tested only on this
    // path.
    if (insert_ || position_ == oldLength) {
        if (oldLength + 1 > kMaxLineLength) return bell();
        line_.insert(position_, 1, static_cast<char>(c));
    } else {
        line_[position_] = static_cast<char>(c);
    }
    ++position_;
    redraw(position_ - 1, oldLength);
}

void LineEditor::storeTab() {
    // Tab stops count from the start of the text, not from the screen's left edge: position 3 gets
    // 5 blanks and position 8 gets 8.
    const std::size_t blanks = 8 - position_ % 8;
    const std::size_t oldLength = line_.size();
    // Overwriting lengthens the line only if the stop lies beyond its end. At position 250 the
    // stop is 256, over the limit, so the key rings the bell and changes nothing.
    const std::size_t newLength = insert_ ? oldLength + blanks : std::max(oldLength, position_ + blanks);
    if (newLength > kMaxLineLength) return bell();
    // Overwriting replaces just the characters that exist up to the stop: at position 3 of a
    // 5-character line, 2 characters give way to 5 blanks and the length becomes 8.
    if (insert_) line_.insert(position_, blanks, ' ');
    else line_.replace(position_, std::min(blanks, oldLength - position_), blanks, ' ');
    const std::size_t from = position_;
    position_ += blanks;
    redraw(from, oldLength);
}

void LineEditor::backspace() {
    const std::size_t oldLength = line_.size();
    if (position_ > 0) {
        --position_;
        line_.erase(position_, 1);
    } else if (oldLength > 0) {
        // At the start there is nothing to the left, so the character under the cursor is removed
        // instead.
        line_.erase(0, 1);
    } else {
        return;
    }
    redraw(position_, oldLength);
}

void LineEditor::deleteAtCursor() {
    const std::size_t oldLength = line_.size();
    if (position_ >= oldLength) return;
    line_.erase(position_, 1);
    redraw(position_, oldLength);
}

void LineEditor::moveLeft() {
    insert_ = false;
    if (position_ > 0) --position_;
    placeCursor();
}

void LineEditor::moveRight() {
    const std::size_t oldLength = line_.size();
    if (position_ < oldLength) {
        insert_ = false;
        ++position_;
        return placeCursor();
    }
    // Moving right past the end types a blank, so the length limit applies here as it does to any
    // other character.
    if (oldLength + 1 > kMaxLineLength) return bell();
    insert_ = false;
    line_.push_back(' ');
    ++position_;
    redraw(oldLength, oldLength);
}

void LineEditor::moveTo(std::size_t position) {
    insert_ = false;
    position_ = position;
    placeCursor();
}

// Skips separators to the left and then the word before them: in "ab, cd" with the cursor on "c"
// (4), p goes to 2 and then to 0.
void LineEditor::wordLeft() {
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(line_[i]); };
    std::size_t p = position_;
    while (p > 0 && !isWordCharacter(at(p - 1))) --p;
    while (p > 0 && isWordCharacter(at(p - 1))) --p;
    moveTo(p);
}

// Leaves the current word first and then the separators after it, stopping at the next word or at
// the end of the text: in "ab, cd", 0 leads to 2 and then to 4.
void LineEditor::wordRight() {
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(line_[i]); };
    std::size_t p = position_;
    while (p < line_.size() && isWordCharacter(at(p))) ++p;
    while (p < line_.size() && !isWordCharacter(at(p))) ++p;
    moveTo(p);
}

void LineEditor::deleteToEnd() {
    insert_ = false;
    const std::size_t oldLength = line_.size();
    // position_ is at most the length, so this can only shorten the text.
    line_.resize(position_);
    redraw(position_, oldLength);
}

void LineEditor::eraseLine() {
    insert_ = false;
    const std::size_t oldLength = line_.size();
    line_.clear();
    position_ = 0;
    redraw(0, oldLength);
}

void LineEditor::breakOff() {
    // The break message is written at the cursor, so the cursor first goes past the text;
    // otherwise the message would overwrite its tail.
    position_ = line_.size();
    placeCursor();
    announceBreak();
    requestEnd(EndKind::Break);
}

// With base_ 70, index 15 has offset 85, which is column 6 of the row below startRow_. The row may
// lie below the window until writeAt() has scrolled it.
ScreenCell LineEditor::characterCell(std::size_t index) const {
    const int offset = base_ + static_cast<int>(index);
    return ScreenCell{startRow_ + offset / Screen::kColumns, offset % Screen::kColumns + 1};
}

// After a line that fills its last row comes the pending-wrap column, as
// after any output: no row is opened before the next character comes.
ScreenCell LineEditor::lineEndCell() const {
    const int offset = base_ + static_cast<int>(line_.size());
    // Offset 80 gives column 81 of the first row rather than column 1 of the second. Offset 0 is
    // excluded because an empty line at column 1 has no row before it.
    if (offset > 0 && offset % Screen::kColumns == 0)
        return ScreenCell{startRow_ + offset / Screen::kColumns - 1, Screen::kColumns + 1};
    return characterCell(line_.size());
}

ScreenCell LineEditor::cursorCell() const {
    return position_ == line_.size() ? lineEndCell() : characterCell(position_);
}

void LineEditor::redraw(std::size_t from, std::size_t oldLength) {
    // Covering the old length too wipes what a shorter text leaves behind: going from 5 characters
    // to 4 writes a blank at index 4.
    const std::size_t end = std::max(line_.size(), oldLength);
    for (std::size_t i = from; i < end; ++i)
        writeAt(i, i < line_.size() ? static_cast<std::uint8_t>(line_[i]) : ' ');
    // This has to follow the writes, since they may have changed startRow_. Callers set position_
    // before calling for the same reason.
    placeCursor();
}

void LineEditor::writeAt(std::size_t index, std::uint8_t c) {
    Screen& s = screen();
    const ScreenCell cell = characterCell(index);
    const bool there = s.cursorRow() == cell.row && s.cursorColumn() == cell.column;
    // From the pending-wrap column of the row above, the next character lands on this cell by
    // itself, so moving the cursor would be needless.
    const bool wrapsThere = cell.column == 1 && s.cursorRow() == cell.row - 1 && s.cursorColumn() == Screen::kColumns + 1;
    if (!there && !wrapsThere) {
        // The cell's row does not exist yet. Writing from the pending-wrap column of the last
        // window row makes the window scroll and opens it.
        if (cell.row > Screen::kWindowRows) s.setCursor(Screen::kWindowRows, Screen::kColumns + 1);
        else s.setCursor(std::max(cell.row, 1), cell.column);
    }
    writeChar(c);
    // The write may have scrolled the window: the row it landed on tells
    // where the line starts now.
    startRow_ = s.cursorRow() - (base_ + static_cast<int>(index)) / Screen::kColumns;
}

void LineEditor::placeCursor() {
    const ScreenCell cell = cursorCell();
    screen().setCursor(std::clamp(cell.row, 1, Screen::kWindowRows), cell.column);
}

}  // namespace

Text editLine(bool cursorToEnd) {
    ScreenCell lineEnd;
    return editLine(cursorToEnd, lineEnd);
}

Text editLine(bool cursorToEnd, ScreenCell& lineEnd) {
    const EscapeStandsAlone escapeAlone;
    LineEditor editor(cursorToEnd);
    Text line = editor.run();
    // Asked only after run(), because scrolling during the edit may have moved the line's first
    // row.
    lineEnd = editor.lineEnd();
    return line;
}

void toggleFunctionKeyLine() {
    Screen& s = screen();
    const Screen::Batch batch(s);
    const std::string labels = functionKeyLine();
    // The row's own content is the only record of the state: anything other than exactly these
    // labels counts as not shown and is overwritten by them.
    const bool shown = s.rowText(kLabelRow) == labels;
    for (int column = 1; column <= Screen::kColumns; ++column)
        s.setCell(kLabelRow, column, shown ? ' ' : static_cast<std::uint8_t>(labels[column - 1]));
}

}  // namespace lf
