// Reads a port trace ("SECONDS PORT VALUE" lines) and decodes the keying on a
// control register back to text, the way a listener would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lf::test {

struct TraceLine {
    double seconds = 0;
    std::uint16_t port = 0;
    std::uint8_t value = 0;
};

std::vector<TraceLine> parseTrace(const std::string& text);

/// The last byte written to `port`, or -1 when none was.
int lastValue(const std::vector<TraceLine>& trace, std::uint16_t port);

/// Key-down intervals on `port`: (start, end) seconds, key down when the
/// byte equals `keyDown`.
std::vector<std::pair<double, double>> keyIntervals(const std::vector<TraceLine>& trace, std::uint16_t port,
                                                    std::uint8_t keyDown);

/// Decodes key intervals as Morse: unit from the shortest mark; gaps of about
/// three units end a character, of six or more a word (a blank).
std::string decodeMorse(const std::vector<std::pair<double, double>>& marks);

}  // namespace lf::test
