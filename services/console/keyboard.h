// The PC keyboard: the type-ahead queue fed by the host terminal or
// redirected standard input, and pollKey.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/ground/text.h"

namespace lf {

/// One PC key: code != 0 is a key with a character code; code 0 is an
/// extended key identified by its PC scan code. ctrlBreak marks Ctrl-Break.
struct Key {
    std::uint8_t code = 0;
    std::uint8_t scan = 0;
    bool ctrlBreak = false;

    static Key character(std::uint8_t c) { return Key{c, 0, false}; }
    static Key extended(std::uint8_t scanCode) { return Key{0, scanCode, false}; }
    static Key breakKey() { return Key{0, 0, true}; }
    bool operator==(const Key&) const = default;
};

/// Where keys come from. The terminal source decodes host key sequences; the
/// redirected source takes standard input as bytes ('\n' is Enter).
class KeySource {
public:
    virtual ~KeySource() = default;
    /// Moves every key available now into `out`, without waiting.
    virtual void pump(std::vector<Key>& out) = 0;
    /// Waits up to `timeoutMs` for input, then pumps; returns false at the end
    /// of the input (redirected input exhausted).
    virtual bool wait(std::vector<Key>& out, int timeoutMs) = 0;
};

/// The keyboard: the type-ahead queue of the PC.
class Keyboard {
public:
    void setSource(std::unique_ptr<KeySource> source);
    /// Tests and signal handlers: append a key to the type-ahead queue.
    void push(Key key);
    void pushText(const std::string& bytes);  // bytes as character keys, '\n' as Enter
    /// The oldest waiting key without waiting; false when none.
    bool take(Key& key);
    /// Waits for a key. At the end of redirected input the program ends in
    /// order (endProgram: status 0, no hold).
    Key waitKey();
    /// Discards every waiting key.
    void flush();
    /// True once the source reported the end of its input (redirected input
    /// exhausted); keys already queued are still delivered.
    bool inputEnded() const;

private:
    mutable std::mutex lock_;  // push() may come from the signal thread
    std::deque<Key> queue_;
    std::unique_ptr<KeySource> source_;
    bool sourceChosen_ = false;
    bool inputEnded_ = false;
    void pump();
    bool popLocked(Key& key);
    void chooseSource();
    void append(const std::vector<Key>& keys);
};

Keyboard& keyboard();

/// While one lives (keyboard-send mode, the line editor), an Esc from the
/// terminal is a key of its own even with another key behind it in the same
/// read, as when the program read late: there Esc ends a mode, and only the
/// terminal's own sequences (ESC [, ESC O) still follow it.
class EscapeStandsAlone {
public:
    EscapeStandsAlone();
    ~EscapeStandsAlone();
    EscapeStandsAlone(const EscapeStandsAlone&) = delete;
    EscapeStandsAlone& operator=(const EscapeStandsAlone&) = delete;
};
bool escapeStandsAlone();

/// LF_UNATTENDED set (and not 0): the keyboard reads no keys at all, so a
/// program runs until a signal ends it; no end waits for a key.
bool unattended();

/// Never waits: "" when no key; one character for a key with a code; code 0
/// and the scan code for the others; Ctrl-Break is dropped.
Text pollKey();

/// What a break shows before the program ends: the type-ahead is emptied and
/// "*Break*" written at the cursor.
void announceBreak();

}  // namespace lf
