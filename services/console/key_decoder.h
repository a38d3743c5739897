// The decoder that turns what terminals send (xterm, the Linux console,
// rxvt, tmux/screen, UTF-8 text) into PC keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "services/console/keyboard.h"

namespace lf {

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

}  // namespace lf
