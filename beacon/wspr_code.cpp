// Standard WSPR messages as channel symbols, from the protocol's public
// description: a 28-bit callsign and a 22-bit locator-and-power word, a
// K=32 rate-1/2 convolutional code over them and 31 zero tail bits, the 162
// code bits interleaved by bit-reversed address, each added to a sync bit.
#include "beacon/wspr_code.h"

#include <bit>
#include <cstdint>

namespace lf::beacon {

namespace {

constexpr std::uint32_t kPolynomial1 = 0xF2D05351;
constexpr std::uint32_t kPolynomial2 = 0xE4613C47;
constexpr int kSourceBits = 50;
constexpr int kTailBits = 31;  // flush the 32-bit register
constexpr int kCallsignLength = 6;
constexpr int kLocatorLength = 4;
constexpr int kHighestDbm = 60;

constexpr std::array<std::uint8_t, kWsprSymbolCount> kSync = {
    1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0,
    1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1,
    1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0,
    0, 0, 1, 0, 0, 1, 0, 0, 1, 1, 1, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1,
    0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0,
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return c >= 'A' && c <= 'Z'; }

// The callsign in its six places: a leading blank when the digit is its
// second character, so that the digit is always the third; blanks after.
std::string placedCallsign(const std::string& callsign) {
    std::string placed = callsign.size() >= 2 && isDigit(callsign[1]) ? " " + callsign : callsign;
    if (placed.size() < kCallsignLength) placed.resize(kCallsignLength, ' ');
    return placed;
}

// 0-9 are 0-9, A-Z 10-35, the blank 36.
std::uint32_t characterCode(char c) {
    if (isDigit(c)) return std::uint32_t(c - '0');
    if (isLetter(c)) return std::uint32_t(c - 'A' + 10);
    return 36;
}

std::uint32_t callsignNumber(const std::string& callsign) {
    const std::string c = placedCallsign(callsign);
    std::uint32_t n = characterCode(c[0]);
    n = n * 36 + characterCode(c[1]);
    n = n * 10 + characterCode(c[2]);
    // The last three are letters or blanks: 0-25 and 26.
    for (int i = 3; i < kCallsignLength; ++i) n = n * 27 + characterCode(c[std::size_t(i)]) - 10;
    return n;
}

std::uint32_t locatorAndPower(const WsprMessage& m) {
    const std::string& l = m.locator;
    const std::uint32_t square = (179 - 10 * std::uint32_t(l[0] - 'A') - std::uint32_t(l[2] - '0')) * 180 +
                                 10 * std::uint32_t(l[1] - 'A') + std::uint32_t(l[3] - '0');
    return square * 128 + std::uint32_t(m.dbm) + 64;
}

int parity(std::uint32_t bits) { return std::popcount(bits) & 1; }

}  // namespace

std::string wsprRefusal(const WsprMessage& m) {
    const std::string c = m.callsign;
    bool callOk = !c.empty() && c.size() <= kCallsignLength;
    for (const char ch : c) callOk = callOk && (isDigit(ch) || isLetter(ch));
    if (callOk) {
        const std::string placed = placedCallsign(c);
        callOk = placed.size() == kCallsignLength && isDigit(placed[2]) && placed[1] != ' ';
        for (int i = 3; callOk && i < kCallsignLength; ++i) callOk = !isDigit(placed[std::size_t(i)]);
    }
    if (!callOk) {
        return "the callsign has up to 6 letters and digits, a digit as its 2nd or 3rd character and only letters "
               "after it (K1ABC, G4JNT, 2E0XYZ)";
    }
    const std::string& l = m.locator;
    if (l.size() != kLocatorLength || l[0] < 'A' || l[0] > 'R' || l[1] < 'A' || l[1] > 'R' || !isDigit(l[2]) ||
        !isDigit(l[3])) {
        return "the locator is a 4-character Maidenhead square, two letters A-R and two digits (FN42, JO01)";
    }
    const int last = m.dbm % 10;
    if (m.dbm < 0 || m.dbm > kHighestDbm || (last != 0 && last != 3 && last != 7)) {
        return "the power is one of 0, 3, 7, 10, 13, 17 ... 60 dBm";
    }
    return {};
}

std::array<std::uint8_t, kWsprMessageBytes> packWsprMessage(const WsprMessage& message) {
    const std::uint32_t n = callsignNumber(message.callsign);
    const std::uint32_t m = locatorAndPower(message);
    return {std::uint8_t(n >> 20),
            std::uint8_t(n >> 12),
            std::uint8_t(n >> 4),
            std::uint8_t(((n & 0x0F) << 4) | ((m >> 18) & 0x0F)),
            std::uint8_t(m >> 10),
            std::uint8_t(m >> 2),
            std::uint8_t((m & 0x03) << 6)};
}

std::array<std::uint8_t, kWsprSymbolCount> wsprSymbols(const WsprMessage& message) {
    const auto packed = packWsprMessage(message);
    std::array<std::uint8_t, kWsprSymbolCount> coded{};
    std::uint32_t reg = 0;
    int out = 0;
    for (int i = 0; i < kSourceBits + kTailBits; ++i) {
        const int bit = i < kSourceBits ? (packed[std::size_t(i / 8)] >> (7 - i % 8)) & 1 : 0;
        reg = (reg << 1) | std::uint32_t(bit);
        coded[std::size_t(out++)] = std::uint8_t(parity(reg & kPolynomial1));
        coded[std::size_t(out++)] = std::uint8_t(parity(reg & kPolynomial2));
    }
    // The p-th code bit goes to the p-th address below 162 in the order of
    // the bit-reversed bytes 0..255.
    std::array<std::uint8_t, kWsprSymbolCount> symbols{};
    int p = 0;
    for (unsigned i = 0; i < 256 && p < kWsprSymbolCount; ++i) {
        unsigned j = 0;
        for (int b = 0; b < 8; ++b) j |= ((i >> b) & 1u) << (7 - b);
        if (j < kWsprSymbolCount) {
            symbols[j] = std::uint8_t(kSync[j] + 2 * coded[std::size_t(p++)]);
        }
    }
    return symbols;
}

}  // namespace lf::beacon
