// What terminals send, decoded into PC keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/console/key_decoder.h"

namespace lf {
namespace {

std::vector<Key> decodeAll(const std::string& bytes) {
    KeyDecoder decoder;
    std::vector<Key> keys;
    for (unsigned char b : bytes) decoder.feed(b, keys);
    decoder.expire(keys);
    return keys;
}

std::string describe(const std::vector<Key>& keys) {
    std::string s;
    for (const Key& k : keys) {
        if (k.ctrlBreak) s += "[break]";
        else if (k.code) s += "[" + std::to_string(k.code) + "]";
        else s += "[0," + std::to_string(k.scan) + "]";
    }
    return s;
}

Key ext(std::uint8_t scan) { return Key::extended(scan); }
Key chr(std::uint8_t code) { return Key::character(code); }

struct DecodeCase {
    std::string bytes;
    std::vector<Key> keys;
};

TEST(KeyDecoder, TranslatesTerminalSequences) {
    const DecodeCase cases[] = {
        // cursor keys, normal and application mode
        {"\x1b[A", {ext(72)}},
        {"\x1bOA", {ext(72)}},
        {"\x1b[B", {ext(80)}},
        {"\x1b[C", {ext(77)}},
        {"\x1b[D", {ext(75)}},
        {"\x1b[H", {ext(71)}},
        {"\x1bOF", {ext(79)}},
        // vt editing keys (xterm, the Linux console, tmux, screen, rxvt)
        {"\x1b[1~", {ext(71)}},
        {"\x1b[7~", {ext(71)}},
        {"\x1b[4~", {ext(79)}},
        {"\x1b[8~", {ext(79)}},
        {"\x1b[2~", {ext(82)}},
        {"\x1b[3~", {ext(83)}},
        {"\x1b[5~", {ext(73)}},
        {"\x1b[6~", {ext(81)}},
        // function keys in their several forms
        {"\x1bOP", {ext(59)}},
        {"\x1b[11~", {ext(59)}},
        {"\x1b[[A", {ext(59)}},
        {"\x1bOS", {ext(62)}},
        {"\x1b[[E", {ext(63)}},
        {"\x1b[15~", {ext(63)}},
        {"\x1b[21~", {ext(68)}},
        {"\x1b[23~", {ext(133)}},
        {"\x1b[24~", {ext(134)}},
        // xterm modifiers
        {"\x1b[1;5D", {ext(115)}},
        {"\x1b[1;5C", {ext(116)}},
        {"\x1b[1;5F", {ext(117)}},
        {"\x1b[1;5H", {ext(119)}},
        {"\x1b[5;5~", {ext(132)}},
        {"\x1b[6;5~", {ext(118)}},
        {"\x1b[1;2A", {ext(72)}},
        {"\x1b[1;3A", {ext(152)}},
        {"\x1b[1;6D", {ext(115)}},
        {"\x1b[1;2P", {ext(84)}},
        {"\x1b[1;5P", {ext(94)}},
        {"\x1b[1;3P", {ext(104)}},
        {"\x1b[15;2~", {ext(88)}},
        {"\x1b[21;5~", {ext(103)}},
        {"\x1b[24;3~", {ext(140)}},
        {"\x1bO5P", {ext(94)}},
        // rxvt
        {"\x1b[a", {ext(72)}},
        {"\x1bOd", {ext(115)}},
        {"\x1b[5^", {ext(132)}},
        {"\x1b[2$", {ext(82)}},
        // Shift+Tab, Alt (ESC prefix and meta bit)
        {"\x1b[Z", {ext(15)}},
        {"\x1b" "a", {ext(30)}},
        {"\x1b" "A", {ext(30)}},
        {"\x1bq", {ext(16)}},
        {"\x1bm", {ext(50)}},
        {"\x1b" "1", {ext(120)}},
        {"\x1b" "0", {ext(129)}},
        {"\x1b-", {ext(130)}},
        {"\x1b=", {ext(131)}},
        {"\x1b\x1b[A", {ext(152)}},
        {"\xe1", {ext(30)}},
        {"\xe1" "b", {ext(30), chr('b')}},
        // plain bytes
        {"abc", {chr('a'), chr('b'), chr('c')}},
        {"\x7f", {chr(8)}},
        {"\x08", {chr(8)}},
        {"\r", {chr(13)}},
        {"\n", {chr(13)}},
        {"\x03", {chr(3)}},
        {std::string(1, '\0'), {ext(3)}},
        {"\x1bOM", {chr(13)}},
        {"\x1bOk", {chr('+')}},
        // UTF-8 text becomes the PC's characters
        {"\xc3\xa4", {chr(132)}},
        {"\xe2\x96\x91", {chr(176)}},
        {"\xc2\xb0", {chr(248)}},
        {"\xe2\x82\xac", {}},  // no such character on the PC
        // what is no key: focus and mouse reports, a cursor position report
        {"\x1b[I", {}},
        {"\x1b[<0;10;5M", {}},
        {"\x1b[24;80R", {}},
        // runs of keys
        {"\x1b[A\x1b[B", {ext(72), ext(80)}},
        {"x\x1b[3~y", {chr('x'), ext(83), chr('y')}},
    };
    for (const DecodeCase& c : cases) {
        EXPECT_EQ(describe(decodeAll(c.bytes)), describe(c.keys)) << "bytes of length " << c.bytes.size();
    }
}

TEST(KeyDecoder, LoneEscWaitsForTheSilence) {
    KeyDecoder decoder;
    std::vector<Key> keys;
    decoder.feed(27, keys);
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(decoder.pending());
    decoder.expire(keys);
    EXPECT_EQ(describe(keys), "[27]");
    EXPECT_FALSE(decoder.pending());
}

TEST(KeyDecoder, SequenceSplitAcrossReadsIsOneKey) {
    KeyDecoder decoder;
    std::vector<Key> keys;
    for (unsigned char b : std::string("\x1b[1;")) decoder.feed(b, keys);
    EXPECT_TRUE(keys.empty());
    for (unsigned char b : std::string("5A")) decoder.feed(b, keys);
    EXPECT_EQ(describe(keys), "[0,141]");
    EXPECT_FALSE(decoder.pending());
}

TEST(KeyDecoder, WhatIsLeftAtTheSilenceStandsAlone) {
    EXPECT_EQ(describe(decodeAll("\x1b\x1b")), "[27][27]");
    EXPECT_EQ(describe(decodeAll("\x1b[")), "[0,26]");  // Alt+[
    EXPECT_EQ(describe(decodeAll("\x1bO")), "[0,24]");  // Alt+O
    EXPECT_EQ(describe(decodeAll("\xc3")), "[0,46]");   // meta C, not half a character
    EXPECT_EQ(describe(decodeAll("\x1b\x03")), "[27][3]");
}

TEST(KeyDecoder, EscapeThatEndsAModeStandsAloneInOneRead) {
    // Esc and the next key typed while the program was busy come in one
    // read. Outside such a mode ESC x stays Alt+x (the Linux console, tmux);
    // inside, Esc is a key of its own, and the terminal's own sequences after
    // it are still whole keys (xterm's Alt+Up, ESC [1;3A, stays one).
    const DecodeCase cases[] = {
        {"\x1bx", {chr(27), chr('x')}},
        {"\x1b" "a", {chr(27), chr('a')}},
        {"\x1b ", {chr(27), chr(' ')}},
        {"\x1b\r", {chr(27), chr(13)}},
        {"\x1b\x1b", {chr(27), chr(27)}},
        {"\x1b\x1b[A", {chr(27), ext(72)}},
        {"\x1b[A", {ext(72)}},
        {"\x1b[1;3A", {ext(152)}},
        {"\x1bOP", {ext(59)}},
    };
    {
        const EscapeStandsAlone escapeAlone;
        for (const DecodeCase& c : cases) EXPECT_EQ(describe(decodeAll(c.bytes)), describe(c.keys)) << c.bytes.substr(1);
    }
    EXPECT_EQ(describe(decodeAll("\x1bx")), "[0,45]");
    EXPECT_EQ(describe(decodeAll("\x1b\x1b[A")), "[0,152]");
}

}  // namespace
}  // namespace lf
