// Drawing the screen model on a host terminal with ECMA-48 sequences.
//
// The sequences are written directly rather than through a curses library:
// the model already knows every cell and must reach the terminal character by
// character, which a library's own screen copy, refresh optimisation, output
// buffering and signal handling would only get in the way of. The subset used
// is understood by xterm and its kin, the Linux console, tmux and screen.
#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "services/console/output_pump.h"
#include "services/console/screen.h"

namespace lf {

/// Draws a Screen on a terminal, cell by cell, as the model changes. Every
/// logical change is handed whole to a writing thread (OutputPump), which
/// writes it in order, so the program never waits for the terminal.
class TerminalRenderer final : public ScreenObserver {
public:
    /// `fd` is not owned; `screen` must outlive the renderer.
    TerminalRenderer(int fd, const Screen& screen);

    /// For a program that reads no keys (LF_UNATTENDED): from the next
    /// start() on, the terminal's signal keys (Ctrl-C, Ctrl-\, Ctrl-Z) work,
    /// and what is typed is discarded (discardTyped, and at restore) instead
    /// of reaching the shell afterwards.
    void setNoKeysRead(bool noKeysRead) { noKeysRead_.store(noKeysRead); }
    /// Discards what was typed and not read, when the program reads no keys
    /// and its terminal is in the foreground. Async-signal-safe.
    void discardTyped() const noexcept;
    /// How long the notice of a 24-row terminal stands on its last row.
    static constexpr int kShortTerminalNoticeMs = 8000;
    void setShortTerminalNoticeMs(int ms) { noticeMs_ = ms; }
    /// That notice, padded to 80 columns.
    static const char* shortTerminalNotice();

    /// Raw mode (when `fd` is a terminal), colours, scroll region, cursor
    /// hidden, then the whole model drawn. Again after restore(): resumes.
    void start();
    /// Puts the terminal back as start() found it, with the cursor below the
    /// last used row, once what was drawn before has been written (waiting
    /// half a second at most). Idempotent, allocation-free, callable from any
    /// thread and from a signal handler; output after it is dropped.
    void restore() noexcept;
    bool active() const { return !restored_.load(); }
    /// For a process that outlives this one (the guardian): the modes start()
    /// found and the bytes that end the drawing as restore() does, cursor
    /// placement aside. False before start() has seen a terminal.
    bool restoreRecipe(struct termios& modes, std::string& bytes) const;
    /// Waits up to `limitMs` until every change handed over has reached the
    /// terminal; true when it has.
    bool waitDrawn(int limitMs) const { return !pump_ || pump_->drain(limitMs); }

    void cellChanged(int row, int column, std::uint8_t code) override;
    void scrolledUp() override;
    void cleared(bool wholeScreen) override;
    void cursorChanged(int row, int column, bool visible, CursorShape shape) override;
    void bell() override;
    void changeComplete() override;

    /// A SIGWINCH handler may call this: the terminal's size changed, so the
    /// whole model is drawn again with the next change. Async-signal-safe.
    void noteResize() noexcept { resized_.store(true); }
    /// The redraw of a noted resize, without waiting for the next change.
    /// Also the end of a 24-row terminal's notice when its time is up.
    void refreshIfResized() {
        if (resized_.load() || noticeExpired()) changeComplete();
    }

private:
    void drawWhole();
    void finishChange();
    void moveTo(int row, int column);
    // On a terminal of 24 rows the view holds model rows viewTop_ to
    // viewTop_ + 23: rows 1-24 (the text window, where the cursor always is),
    // or rows 2-25 while row 25 holds something (the function-key labels)
    // and the cursor is below row 1.
    int chosenViewTop() const;
    int terminalRow(int modelRow) const { return modelRow - viewTop_ + 1; }
    int windowBottom() const { return terminalRow(Screen::kWindowRows); }
    void drawCell(int terminalRow, int column, std::uint8_t code);
    void redrawRow(int terminalRow);
    void drawNotice();
    bool noticeExpired() const;
    void appendCursorShape(CursorShape shape);
    void writeOut();

    int fd_;
    const Screen& screen_;
    std::string out_;
    bool linuxConsole_ = false;  // its cursor shapes take ESC [ ? n c, not DECSCUSR
    int termRow_ = 0;            // where the terminal's cursor stands; 0: unknown
    int termColumn_ = 0;
    int cursorRow_ = 1;  // the model's cursor as last told
    int cursorColumn_ = 1;
    bool cursorVisible_ = false;
    CursorShape cursorShape_ = CursorShape::underline;
    bool shownVisible_ = false;  // what the terminal shows
    CursorShape shownShape_ = CursorShape::underline;
    bool rowsChanged_ = false;
    bool tooSmall_ = false;      // below 80x24: the size notice stands instead of the screen
    int viewRows_ = Screen::kRows;  // terminal rows the screen has: 25, or 24
    int viewTop_ = 1;               // the model row on the terminal's first row
    bool noticeGiven_ = false;      // the 24-row notice, once a run
    bool noticeShowing_ = false;
    bool bottomTouched_ = false;    // the notice's row was drawn over in this change
    std::chrono::steady_clock::time_point noticeUntil_{};
    int noticeMs_ = kShortTerminalNoticeMs;
    std::atomic<bool> noKeysRead_{false};
    std::atomic<bool> discardAtRestore_{false};
    bool noticeQueued_ = false;  // the notice is in out_, to be written
    std::unique_ptr<OutputPump> pump_;  // created by the first start()

    struct termios savedModes_ {};
    std::atomic<bool> haveSavedModes_{false};
    std::atomic<bool> restored_{true};
    std::atomic<bool> resized_{false};
    std::atomic<bool> writing_{false};
    std::atomic<int> lastUsedRow_{0};
};

}  // namespace lf
