/*
 * Turns a terminal's byte stream into PC keys by taking one step after another off the front of a
 * pending buffer. Feeding a byte and expiring run the same loop; they differ in one flag, which
 * forces a decision where the bytes could still grow. The first byte picks the path: ESC leads to
 * the sequence decoder, 128 and above to UTF-8 or the meta bit, the rest are keys by themselves. A
 * sequence is reduced to a body without its modifiers and looked up in tables, then the modifier
 * picks the scan code.
 */
#include "services/console/key_decoder.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "services/console/pc_keys.h"

namespace lf {

namespace {

using namespace pc_key;

// Modifier parameter of xterm sequences: 1 + these bits.
constexpr int kModShift = 1;
constexpr int kModAlt = 2;
constexpr int kModCtrl = 4;
constexpr int kModMeta = 8;
// Highest parameter accepted: 1 plus all four bits, 1 + 15.
constexpr int kModLargest = 16;

struct HostSequence {
    const char* body;  // after ESC; modifier parameters removed
    std::uint8_t plain, shift, ctrl, alt;
};

// Terminals differ, so one key has several bodies: Home is [H, OH, [1~ or [7~. Numbered bodies
// must end in ~ here, because lookupSequence rewrites the endings $, ^ and @ to it.
constexpr HostSequence kHostSequences[] = {
    {"[A", 72, 72, 141, 152},    {"OA", 72, 72, 141, 152},
    {"[B", 80, 80, 145, 160},    {"OB", 80, 80, 145, 160},
    {"[C", 77, 77, 116, 157},    {"OC", 77, 77, 116, 157},
    {"[D", 75, 75, 115, 155},    {"OD", 75, 75, 115, 155},
    {"[H", 71, 71, 119, 151},    {"OH", 71, 71, 119, 151},
    {"[1~", 71, 71, 119, 151},   {"[7~", 71, 71, 119, 151},
    {"[F", 79, 79, 117, 159},    {"OF", 79, 79, 117, 159},
    {"[4~", 79, 79, 117, 159},   {"[8~", 79, 79, 117, 159},
    {"[5~", 73, 73, 132, 153},   {"[6~", 81, 81, 118, 161},
    {"[2~", 82, 82, 146, 162},   {"[3~", 83, 83, 147, 163},
    {"OP", 59, 84, 94, 104},     {"[P", 59, 84, 94, 104},
    {"[11~", 59, 84, 94, 104},   {"[[A", 59, 84, 94, 104},
    {"OQ", 60, 85, 95, 105},     {"[Q", 60, 85, 95, 105},
    {"[12~", 60, 85, 95, 105},   {"[[B", 60, 85, 95, 105},
    {"OR", 61, 86, 96, 106},     {"[R", 61, 86, 96, 106},
    {"[13~", 61, 86, 96, 106},   {"[[C", 61, 86, 96, 106},
    {"OS", 62, 87, 97, 107},     {"[S", 62, 87, 97, 107},
    {"[14~", 62, 87, 97, 107},   {"[[D", 62, 87, 97, 107},
    {"[15~", 63, 88, 98, 108},   {"[[E", 63, 88, 98, 108},
    {"[17~", 64, 89, 99, 109},   {"[18~", 65, 90, 100, 110},
    {"[19~", 66, 91, 101, 111},  {"[20~", 67, 92, 102, 112},
    {"[21~", 68, 93, 103, 113},  {"[23~", 133, 135, 137, 139},
    {"[24~", 134, 136, 138, 140}, {"[Z", 15, 15, 15, 15},
};

struct KeypadSequence {
    const char* body;
    std::uint8_t code;
};

// These give character codes, not scan codes, and modifiers have no effect on them.
constexpr KeypadSequence kKeypadSequences[] = {
    {"OM", 13},  {"Oj", '*'}, {"Ok", '+'}, {"Ol", ','}, {"Om", '-'}, {"On", '.'}, {"Oo", '/'},
    {"Op", '0'}, {"Oq", '1'}, {"Or", '2'}, {"Os", '3'}, {"Ot", '4'}, {"Ou", '5'}, {"Ov", '6'},
    {"Ow", '7'}, {"Ox", '8'}, {"Oy", '9'}, {"OX", '='},
};

struct AltCode {
    char c;
    std::uint8_t scan;
};

// Holds lower case letters only, since altKey folds the case first. A shifted symbol shares the
// code of its key: '1' and '!' are both 120.
constexpr AltCode kAltCodes[] = {
    {'q', 16},  {'w', 17},  {'e', 18},  {'r', 19},  {'t', 20},  {'y', 21},  {'u', 22},  {'i', 23},
    {'o', 24},  {'p', 25},  {'[', 26},  {']', 27},  {'a', 30},  {'s', 31},  {'d', 32},  {'f', 33},
    {'g', 34},  {'h', 35},  {'j', 36},  {'k', 37},  {'l', 38},  {';', 39},  {'\'', 40}, {'`', 41},
    {'\\', 43}, {'z', 44},  {'x', 45},  {'c', 46},  {'v', 47},  {'b', 48},  {'n', 49},  {'m', 50},
    {',', 51},  {'.', 52},  {'/', 53},  {'1', 120}, {'2', 121}, {'3', 122}, {'4', 123}, {'5', 124},
    {'6', 125}, {'7', 126}, {'8', 127}, {'9', 128}, {'0', 129}, {'-', 130}, {'=', 131}, {'!', 120},
    {'@', 121}, {'#', 122}, {'$', 123}, {'%', 124}, {'^', 125}, {'&', 126}, {'*', 127}, {'(', 128},
    {')', 129}, {'_', 130}, {'+', 131}, {'{', 26},  {'}', 27},  {':', 39},  {'"', 40},  {'~', 41},
    {'|', 43},  {'<', 51},  {'>', 52},  {'?', 53},
};

// The position is the code: entry i belongs to 0x80 + i, so the order must not change.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// One decoding step: `consumed` bytes make at most one key; 0 consumed means
// the bytes may still grow into a longer sequence.
struct Step {
    std::size_t consumed = 0;
    // False with bytes consumed means they are swallowed without a key.
    bool hasKey = false;
    Key key{};
};

Step incomplete() { return Step{}; }
Step emit(std::size_t n, Key key) { return Step{n, true, key}; }
Step drop(std::size_t n) { return Step{n, false, Key{}}; }

Key plainByteKey(std::uint8_t b, bool lineFeedIsEnter) {
    // Zero cannot be a character key, because code 0 marks an extended key.
    if (b == 0) return Key::extended(kScanCtrl2);
    if (b == 127 || b == kBackspace) return Key::character(kBackspace);
    if (b == '\r' || (b == '\n' && lineFeedIsEnter)) return Key::character(kEnter);
    return Key::character(b);
}

// Alt with a byte: the ESC prefix or the eighth (meta) bit.
Step altStep(std::size_t n, std::uint8_t c) {
    Key key;
    if (altKey(c, key)) return emit(n, key);
    if (c == 127 || c == kBackspace) return emit(n, Key::extended(kScanAltBackspace));
    if (c == '\r' || c == '\n') return emit(n, Key::extended(kScanAltEnter));
    // Swallowed, so that Alt with a key the PC has no code for is not taken for the bare key.
    return drop(n);
}

Key pick(const HostSequence& row, int modifier) {
    // The parameter counts from 1: 6 gives bits 5, Shift and Ctrl. Alt or meta wins over Ctrl, and
    // Ctrl over Shift, so ESC [1;6A takes the ctrl column, 141.
    const int bits = modifier - 1;
    std::uint8_t scan = row.plain;
    if (bits & (kModAlt | kModMeta)) scan = row.alt;
    else if (bits & kModCtrl) scan = row.ctrl;
    else if (bits & kModShift) scan = row.shift;
    return Key::extended(scan);
}

std::vector<int> parameters(std::string_view text) {
    std::vector<int> values;
    // -1 stands for a parameter left empty: "1;5" gives {1, 5}, ";5" gives {-1, 5} and "" gives
    // {-1}. The result thus has at least one element, which lookupSequence needs for p[0].
    int value = -1;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value) * 10 + (c - '0');
            // Clamping after each digit keeps the next multiplication from overflowing, however
            // many digits come.
            if (value > 9999) value = 9999;
        } else if (c == ';') {
            values.push_back(value);
            value = -1;
        } else {
            return {-2};  // private markers, intermediates (mouse and other reports): not a key
        }
    }
    values.push_back(value);
    return values;
}

// A complete CSI or SS3 sequence: `intro` is '[' or 'O', `params` the
// parameter bytes, `final` the last byte.
Step lookupSequence(std::size_t n, char intro, std::string_view params, char final, bool alt) {
    const std::vector<int> p = parameters(params);
    if (!p.empty() && p[0] == -2) return drop(n);
    std::string body(1, intro);
    int modifier = 1;
    // A missing, empty or zero parameter counts as 1, which as a modifier means none.
    const auto param = [&](std::size_t i) { return i < p.size() && p[i] > 0 ? p[i] : 1; };
    if (final == '~' || final == '$' || final == '^' || final == '@') {
        if (intro != '[' || p[0] <= 0) return drop(n);
        // Only the first number goes into the body: ESC [3;5~ becomes "[3~" with modifier 5,
        // Ctrl-Delete, 147.
        body += std::to_string(p[0]) + "~";
        if (final == '~') modifier = param(1);
        else if (final == '$') modifier = 1 + kModShift;
        else if (final == '^') modifier = 1 + kModCtrl;
        else modifier = 1 + kModCtrl + kModShift;
    } else if (final >= 'a' && final <= 'd' && params.empty()) {
        // rxvt: shifted arrows as CSI a..d, Ctrl arrows as SS3 a..d
        body = std::string("[") + static_cast<char>(final - 'a' + 'A');
        // ESC O a becomes "[A" with modifier 5 and so gives 141.
        modifier = 1 + (intro == '[' ? kModShift : kModCtrl);
    } else {
        body += final;
        // CSI carries the modifier second, as in ESC [1;5P; SS3 may carry it alone, as in ESC O5P.
        modifier = p.size() > 1 ? param(1) : (intro == 'O' ? param(0) : 1);
        // Keeps reports from passing as keys: a cursor position ESC [24;80R would otherwise share
        // its body with F3.
        if (intro == '[' && p.size() > 1 && param(0) != 1) return drop(n);
    }
    if (modifier > kModLargest) return drop(n);
    // The bit is set on the value counted from 0: 5 becomes 4, then 6 with Alt, then 7.
    if (alt) modifier = ((modifier - 1) | kModAlt) + 1;
    for (const HostSequence& row : kHostSequences)
        if (body == row.body) return emit(n, pick(row, modifier));
    for (const KeypadSequence& row : kKeypadSequences)
        if (body == row.body) return emit(n, Key::character(row.code));
    return drop(n);
}

// b starts with ESC.
Step decodeEscape(std::string_view b, bool expired, bool alt) {
    // A lone ESC is the Esc key only once nothing more has come in time.
    if (b.size() == 1) return expired ? emit(1, Key::character(kEsc)) : incomplete();
    const auto c = static_cast<std::uint8_t>(b[1]);
    // Esc read together with a key typed after it is no Alt key where Esc ends a mode.
    if (!alt && escapeStandsAlone() && c != '[' && c != 'O') return emit(1, Key::character(kEsc));
    if (c == '[' || c == 'O') {
        const char intro = static_cast<char>(c);
        std::size_t i = 2;
        // Must come before the scan below, where the second '[' would count as a final byte and
        // leave the letter behind as a typed character.
        if (intro == '[' && b.size() > 2 && b[2] == '[') {
            // Linux console F1..F5: ESC [ [ A..E
            if (b.size() < 4) return expired ? drop(b.size()) : incomplete();
            const std::string body = std::string("[[") + b[3];
            for (const HostSequence& row : kHostSequences)
                if (body == row.body) return emit(4, pick(row, alt ? 1 + kModAlt : 1));
            return drop(4);
        }
        for (; i < b.size(); ++i) {
            const auto x = static_cast<std::uint8_t>(b[i]);
            if (x >= 0x30 && x <= 0x3F) continue;  // parameter bytes
            // Tested before the intermediate bytes, whose range includes '$', because rxvt ends
            // shifted keys with it.
            if (x == '$' && intro == '[') return lookupSequence(i + 1, intro, b.substr(2, i - 2), '$', alt);
            // These stay in the parameter text, where parameters() refuses them, so the whole
            // sequence is dropped.
            if (x >= 0x20 && x <= 0x2F) continue;  // intermediate bytes
            if (x >= 0x40 && x <= 0x7E) return lookupSequence(i + 1, intro, b.substr(2, i - 2), static_cast<char>(x), alt);
            // The byte at i is not consumed: ESC [ 1 CR drops three bytes and CR is still decoded
            // as Enter.
            return drop(i);  // broken off by a control byte, which is decoded afresh
        }
        if (!expired) return incomplete();
        // ESC [ with nothing after it is Alt with '['. In the inner call for a doubled ESC, the
        // count of 2 tells the outer call that no sequence followed.
        if (b.size() == 2) return alt ? drop(2) : altStep(2, c);
        return drop(b.size());
    }
    if (c == kEsc) {
        // On expiry the first ESC is emitted and the loop then decodes the second, giving two Esc
        // keys.
        if (b.size() == 2) return expired ? emit(1, Key::character(kEsc)) : incomplete();
        if (!alt && (b[2] == '[' || b[2] == 'O')) {
            // ESC before a sequence: Alt with that key
            const Step inner = decodeEscape(b.substr(1), expired, true);
            if (inner.consumed == 0) return incomplete();
            // The added 1 is the outer ESC: ESC ESC [A has an inner step of 3, consumes 4 and
            // gives Alt-Up, 152.
            if (inner.consumed > 2 && inner.hasKey) return emit(inner.consumed + 1, inner.key);
            if (inner.consumed > 2) return drop(inner.consumed + 1);
        }
        // Only the first ESC is used up; the second begins the next step.
        return emit(1, Key::character(kEsc));
    }
    // Space has no entry in the Alt table, so altStep would drop it.
    if (c == ' ') return emit(2, Key::character(' '));
    if (c > ' ' && c < 127) return altStep(2, c);
    if (c == 127 || c == kBackspace || c == '\r' || c == '\n') return altStep(2, c);
    // Esc is a key of its own here, and the byte after it is decoded in the next step.
    return emit(1, Key::character(kEsc));
}

std::size_t utf8Length(std::uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    // Continuation bytes, 0xC0, 0xC1 and 0xF5 upward cannot begin a character; the caller then
    // reads the meta bit.
    return 0;
}

bool continuationFits(std::uint8_t lead, std::size_t index, std::uint8_t b) {
    // Four leads narrow the second byte: 0xE0 and 0xF0 exclude overlong forms, 0xED surrogates and
    // 0xF4 values above U+10FFFF.
    if (index == 1) {
        if (lead == 0xE0) return b >= 0xA0 && b <= 0xBF;
        if (lead == 0xED) return b >= 0x80 && b <= 0x9F;
        if (lead == 0xF0) return b >= 0x90 && b <= 0xBF;
        if (lead == 0xF4) return b >= 0x80 && b <= 0x8F;
    }
    return b >= 0x80 && b <= 0xBF;
}

// b starts with a byte of 128 or more: a UTF-8 character, else the meta bit.
Step decodeHigh(std::string_view b, bool expired) {
    const auto lead = static_cast<std::uint8_t>(b[0]);
    // Consumes one byte only: 0xE1 without its continuation is 'a' with the top bit, Alt-A, and
    // what follows is decoded afresh.
    const auto meta = [&] { return altStep(1, lead & 0x7F); };
    const std::size_t length = utf8Length(lead);
    if (length == 0) return meta();
    // Checks the bytes already here, so a wrong one settles the matter without waiting for the
    // full length.
    for (std::size_t i = 1; i < std::min(length, b.size()); ++i)
        if (!continuationFits(lead, i, static_cast<std::uint8_t>(b[i]))) return meta();
    if (b.size() < length) return expired ? meta() : incomplete();
    // The mask keeps the lead's payload, 0x1F for two bytes. C3 A9 gives 3, then 0xE9, which is
    // CP437 code 0x82.
    char32_t cp = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<std::uint8_t>(b[i]) & 0x3F);
    const std::uint8_t code = cp437FromUnicode(cp);
    // A character outside CP437, such as the euro sign, is swallowed whole instead of leaving
    // stray bytes.
    return code ? emit(length, Key::character(code)) : drop(length);
}

// b must not be empty; decode() checks that before each step.
Step decodeOne(std::string_view b, bool expired, bool lineFeedIsEnter) {
    const auto b0 = static_cast<std::uint8_t>(b[0]);
    if (b0 == kEsc) return decodeEscape(b, expired, false);
    if (b0 >= 0x80) return decodeHigh(b, expired);
    return emit(1, plainByteKey(b0, lineFeedIsEnter));
}

}  // namespace

bool altKey(std::uint8_t c, Key& key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
    for (const AltCode& a : kAltCodes) {
        if (static_cast<std::uint8_t>(a.c) == c) {
            key = Key::extended(a.scan);
            return true;
        }
    }
    // key is left untouched when there is no code.
    return false;
}

std::uint8_t cp437FromUnicode(char32_t c) {
    if (c >= 0x20 && c < 0x7F) return static_cast<std::uint8_t>(c);
    for (std::size_t i = 0; i < 128; ++i)
        if (kCp437High[i] == c) return static_cast<std::uint8_t>(0x80 + i);
    // Also the answer for control characters and 0x7F, which have no mapping here.
    return 0;
}

// One byte can complete several keys: 0x01 after a pending ESC gives Esc and then character 1.
void KeyDecoder::feed(std::uint8_t byte, std::vector<Key>& out) {
    buffer_.push_back(static_cast<char>(byte));
    decode(out, false);
}

// Leaves nothing pending, since each step consumes at least one byte once expired is set.
void KeyDecoder::expire(std::vector<Key>& out) { decode(out, true); }

void KeyDecoder::decode(std::vector<Key>& out, bool expired) {
    while (!buffer_.empty()) {
        const Step step = decodeOne(buffer_, expired, lineFeedIsEnter_);
        // Without this return the loop would spin on the same bytes; they stay for the next feed
        // or expire.
        if (step.consumed == 0) return;
        if (step.hasKey) out.push_back(step.key);
        buffer_.erase(0, step.consumed);
    }
}

}  // namespace lf
