// A model of the 80x25 PC text screen (the truth that tests read) and its
// character output rules. A renderer draws it on the host terminal; with no
// terminal, written characters go to standard output.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace lf {

enum class CursorShape { underline, halfBlock };

/// Notified of every change of the screen model, in order.
class ScreenObserver {
public:
    virtual ~ScreenObserver() = default;
    virtual void cellChanged(int row, int column, std::uint8_t code) = 0;  // 1-based
    virtual void scrolledUp() = 0;                                         // rows 1..24 up by one
    virtual void cleared(bool wholeScreen) = 0;  // true: rows 1..25; false: the window 1..24
    virtual void cursorChanged(int row, int column, bool visible, CursorShape shape) = 0;
    virtual void bell() = 0;
    /// Plain-text sink: a character written by the output rules (no terminal);
    /// 10 stands for every new line, wrapped or asked for.
    virtual void characterWritten(std::uint8_t code) { (void)code; }
    /// One logical change is complete (a character, a line end, a Batch):
    /// the moment to hand what was collected to the terminal in one write.
    virtual void changeComplete() {}
};

class Screen {
public:
    static constexpr int kColumns = 80;
    static constexpr int kRows = 25;
    static constexpr int kWindowRows = 24;

    Screen();

    /// Groups every change made while it lives into one logical change, so the
    /// renderer shows it with one terminal write (e.g. a line editor rewrite).
    class Batch {
    public:
        explicit Batch(Screen& screen) : screen_(screen) { ++screen_.batchDepth_; }
        ~Batch() { screen_.endBatch(); }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        Screen& screen_;
    };

    std::uint8_t cell(int row, int column) const;  // 1-based
    /// The 80 bytes of a row.
    std::string rowText(int row) const;
    /// A row without its trailing blanks.
    std::string rowTrimmed(int row) const;
    /// All 25 rows, trailing blanks removed, joined by '\n' (for tests and dumps).
    std::string dump() const;
    /// The lowest row (1..25) holding a non-blank cell; 0 when all are blank.
    int lastUsedRow() const;

    int cursorRow() const { return row_; }
    int cursorColumn() const { return column_; }  // 81: pending wrap
    bool cursorVisible() const { return cursorVisible_; }
    CursorShape cursorShape() const { return cursorShape_; }

    /// The character output rules (CR, LF, Tab, bell, 11, 12, 28..31, glyphs).
    void putChar(std::uint8_t code);
    void newLine();
    void clearScreen();
    /// Writes a glyph at a cell without moving the cursor (row 25 labels).
    void setCell(int row, int column, std::uint8_t code);
    /// Places the cursor inside the window (column 1..81).
    void setCursor(int row, int column);
    void showCursor(CursorShape shape);
    void hideCursor();

    void setObserver(ScreenObserver* observer) { observer_ = observer; }

private:
    void writeGlyph(std::uint8_t code);
    void clearRows(int lastRow);
    void scrollUp();
    void notifyCursor();
    void endBatch();

    std::array<std::array<std::uint8_t, kColumns>, kRows> cells_{};
    int row_ = 1;
    int column_ = 1;
    bool cursorVisible_ = false;
    CursorShape cursorShape_ = CursorShape::underline;
    ScreenObserver* observer_ = nullptr;
    int batchDepth_ = 0;
};

/// The process's screen model.
Screen& screen();

}  // namespace lf
