// Host key input: the decoder that turns what terminals send (xterm, the Linux
// console, rxvt, tmux/screen, UTF-8 text) into PC keys, and the two key
// sources of the keyboard: the terminal and redirected standard input.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "services/console/keyboard.h"

namespace lf {

/// A lone Esc is told from the start of a sequence by the silence after it:
/// a terminal sends a whole sequence in one write, a person never types two
/// keys this close together.
constexpr std::chrono::milliseconds kEscapeTimeout{25};

/// Decodes a terminal's byte stream into PC keys. Bytes that may still begin
/// a longer sequence stay pending until more bytes come or `expire` is called.
class KeyDecoder {
public:
    /// Feeds one byte; every key completed by it is appended to `out`.
    void feed(std::uint8_t byte, std::vector<Key>& out);
    /// True while bytes wait for the rest of a possible sequence.
    bool pending() const { return !buffer_.empty(); }
    /// No more bytes came in time: the pending bytes are taken as what they
    /// are alone (a lone Esc, Alt with a key, ...).
    void expire(std::vector<Key>& out);
    /// Whether a line feed byte is Enter (a terminal that turns Enter into a
    /// line feed itself) or Ctrl-J (raw mode, where Enter comes as CR).
    void setLineFeedIsEnter(bool enter) { lineFeedIsEnter_ = enter; }

private:
    void decode(std::vector<Key>& out, bool expired);
    std::string buffer_;
    bool lineFeedIsEnter_ = true;
};

/// The PC key for Alt with the key that types `c` on a US layout; a key with
/// no PC Alt code gives false.
bool altKey(std::uint8_t c, Key& key);

/// The CP437 code of a Unicode character; 0 when the character set has none.
std::uint8_t cp437FromUnicode(char32_t c);

/// Keys from the host terminal: reads the file descriptor without waiting
/// and decodes it. The descriptor is not owned.
class TerminalKeySource : public KeySource {
public:
    /// fd < 0: the console's terminal (terminalFd()), or 0 when it has none.
    explicit TerminalKeySource(int fd = -1) : fixedFd_(fd) {}
    void pump(std::vector<Key>& out) override { (void)wait(out, 0); }
    bool wait(std::vector<Key>& out, int timeoutMs) override;

private:
    int fd() const;
    void readAvailable(std::vector<Key>& out);
    KeyDecoder decoder_;
    std::chrono::steady_clock::time_point lastByte_{};
    int fixedFd_;
    bool ended_ = false;
    bool inBackground_ = false;  // the last read was refused to a background job
};

/// Keys from redirected standard input: every byte is the character key of
/// its code, a line end ("\n", "\r" or "\r\n") is one Enter. The descriptor is
/// not owned.
class RedirectedKeySource : public KeySource {
public:
    explicit RedirectedKeySource(int fd = 0) : fd_(fd) {}
    void pump(std::vector<Key>& out) override { (void)wait(out, 0); }
    bool wait(std::vector<Key>& out, int timeoutMs) override;

private:
    void readAvailable(std::vector<Key>& out);
    int fd_;
    bool afterCarriageReturn_ = false;
    bool ended_ = false;
};

}  // namespace lf
