/*
 * Implements the text operations on byte strings, with positions counted from 1 and character
 * codes 0 to 255. Arguments are checked before a result is built, and a bad one raises
 * IllegalFunctionCall at the caller's site.
 */
#include "services/ground/text.h"

namespace lf {

void checkTextLength(const Text& t, const Site& site) {
    if (t.size() > kMaxTextLength) raiseError(RunTimeError::IllegalFunctionCall, site);
}

Text joinText(const Text& a, const Text& b, const Site& site) {
    if (a.size() + b.size() > kMaxTextLength) raiseError(RunTimeError::IllegalFunctionCall, site);
    return a + b;
}

int compareText(const Text& a, const Text& b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        // Compared as unsigned so that codes 128 to 255 sort after the ASCII ones.
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    // All shared bytes are equal here, so the shorter text comes first: "AB" before "ABC".
    return a.size() < b.size() ? -1 : 1;
}

Text charText(std::int16_t code, const Site& site) {
    if (code < 0 || code > 255) raiseError(RunTimeError::IllegalFunctionCall, site);
    return Text(1, static_cast<char>(code));
}

std::int16_t textLength(const Text& t) { return static_cast<std::int16_t>(t.size()); }

std::int16_t firstCode(const Text& t, const Site& site) {
    if (t.empty()) raiseError(RunTimeError::IllegalFunctionCall, site);
    // The cast keeps code 200 as 200, where a signed char would give -56.
    return static_cast<unsigned char>(t[0]);
}

Text leftPart(const Text& t, std::int16_t n, const Site& site) {
    if (n < 0) raiseError(RunTimeError::IllegalFunctionCall, site);
    return t.substr(0, static_cast<std::size_t>(n));
}

Text midPart(const Text& t, std::int16_t start, std::int16_t n, const Site& site) {
    if (start < 1 || n < 0) raiseError(RunTimeError::IllegalFunctionCall, site);
    const auto from = static_cast<std::size_t>(start - 1);
    // A start past the end is no error: position 6 of "HELLO" gives from = 5 and an empty text.
    if (from >= t.size()) return {};
    return t.substr(from, static_cast<std::size_t>(n));
}

}  // namespace lf
