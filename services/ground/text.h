// Texts: byte strings of 0..32767 characters, copied on assignment and
// compared byte by byte as unsigned codes.
#pragma once

#include <cstdint>
#include <string>

#include "services/ground/run_time_error.h"

namespace lf {

using Text = std::string;

constexpr std::size_t kMaxTextLength = 32767;

/// a followed by b; longer than 32767: "Illegal function call".
Text joinText(const Text& a, const Text& b, const Site& site = Site::current());
/// -1 less, 0 equal, 1 greater; unsigned bytes, no case folding.
int compareText(const Text& a, const Text& b);
/// One character with the code 0..255; else "Illegal function call".
Text charText(std::int16_t code, const Site& site = Site::current());
std::int16_t textLength(const Text& t);
/// Code of the first character; empty text: "Illegal function call".
std::int16_t firstCode(const Text& t, const Site& site = Site::current());
/// First n characters (all when shorter); n < 0: "Illegal function call".
Text leftPart(const Text& t, std::int16_t n, const Site& site = Site::current());
/// Up to n characters from position start (1 = first); start < 1 or n < 0:
/// "Illegal function call"; start beyond the end: empty.
Text midPart(const Text& t, std::int16_t start, std::int16_t n, const Site& site = Site::current());
/// Refuses a text over 32767 characters with "Illegal function call".
void checkTextLength(const Text& t, const Site& site = Site::current());

}  // namespace lf
