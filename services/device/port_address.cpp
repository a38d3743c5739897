/*
 * Turns port addresses into text and back, and strips the blanks around an entry. The port list
 * and the device maps are read through these, and the error messages print addresses with them.
 */
#include "services/device/port_address.h"

#include <cctype>
#include <cstdio>

namespace lf {

std::string hexAddress(std::uint16_t address) {
    char text[8];
    std::snprintf(text, sizeof text, "%Xh", address);
    return text;
}

bool parseHexPort(const std::string& text, std::uint16_t& base) {
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.erase(0, 2);
    if (!digits.empty() && (digits.back() == 'h' || digits.back() == 'H')) digits.pop_back();
    // Both marks are gone by now, so "0x378h" reads as 378h. At most four digits remain, which
    // keeps the value within 16 bits; a refused text leaves `base` untouched.
    if (digits.empty() || digits.size() > 4) return false;
    unsigned value = 0;
    for (char c : digits) {
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : std::isxdigit(static_cast<unsigned char>(c))
                              ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                              : -1;
        if (digit < 0) return false;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    base = static_cast<std::uint16_t>(value);
    return true;
}

std::string trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace lf
