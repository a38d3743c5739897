// The console: a model of the 80x25 PC text screen (the truth that tests
// read), the character output rules, printItem with its fit rule and zones,
// and the number texts. The model is drawn on the host terminal by a
// renderer; with no terminal, written characters go to standard output.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "services/ground/text.h"

namespace lf {

enum class PrintSeparator { none, zone, end };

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

/// Connects the screen to the host terminal (or to plain standard output when
/// there is none) and sets the terminal up; safe to call more than once.
void attachTerminalRenderer();
/// The host terminal's file descriptor, also the read side for keys; -1 when
/// the program has no terminal (then the screen goes to standard output).
int terminalFd();
/// True when `fd` is a terminal whose foreground job is not this program's.
bool terminalInBackground(int fd);
/// Draws the screen again if the terminal was resized since the last change;
/// called while the program waits for keys, so a resize shows at once.
void refreshTerminal();
/// Without a terminal, output is held until its line ends; this writes the
/// line being filled (a prompt before a wait for keys, the end of a run).
void flushPendingOutput();
/// Puts the host terminal back as it was; safe to call more than once and
/// from any end of the program.
void restoreTerminal() noexcept;

// Output operations of the programs.
void clearScreen();
void printItem(const Text& value, PrintSeparator separator);
void printItem(const char* value, PrintSeparator separator);
void printItem(float value, PrintSeparator separator);
void printItem(std::int16_t value, PrintSeparator separator);
/// The character output rules for each byte of t (prompts, echo, messages).
void writeText(const Text& t);
void writeChar(std::uint8_t code);
/// The print position: cursor column minus 1 (0..80).
int printPosition();

/// Sign position and up to 7 significant digits.
Text numberText(float value);
Text numberText(std::int16_t value);
/// Upper-case hexadecimal of n as 32-bit two's complement, no leading zeros.
Text hexText(std::int32_t n);

}  // namespace lf
