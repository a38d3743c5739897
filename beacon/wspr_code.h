// The channel symbols of a standard WSPR message (callsign, locator, power):
// source coding, convolutional code, interleaving and the sync vector.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace lf::beacon {

constexpr int kWsprSymbolCount = 162;
constexpr int kWsprMessageBytes = 7;  // 50 bits, the last byte's top 2 used

/// A message a standard WSPR transmission carries. The callsign and locator
/// are upper case (see wsprRefusal).
struct WsprMessage {
    std::string callsign;  // up to 6 characters, a digit as the 2nd or 3rd
    std::string locator;   // 4 characters of a Maidenhead square, e.g. "FN42"
    int dbm = 0;           // 0, 3, 7, 10, ... 60
};

/// What a standard message cannot carry of `message`: "" when all of it fits;
/// otherwise the field and what it accepts, for a refusal.
std::string wsprRefusal(const WsprMessage& message);

/// The 50 source bits, the first in the top bit of byte 0. Only for a
/// message wsprRefusal accepts.
std::array<std::uint8_t, kWsprMessageBytes> packWsprMessage(const WsprMessage& message);

/// The 162 channel symbols 0..3 (sync bit + 2 x data bit), in the order sent.
std::array<std::uint8_t, kWsprSymbolCount> wsprSymbols(const WsprMessage& message);

}  // namespace lf::beacon
