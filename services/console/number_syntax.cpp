/*
 * Reads a number from the front of a text and reports its value, where it stopped and what was
 * wrong with it. scanNumber() skips leading blanks, sends "&" forms to scanRadix() and the rest to
 * scanDecimal(), then looks for a type marker right after the number. Scanning only sets flags;
 * numberValue() is the step that turns them into run-time errors.
 */
#include "services/console/number_syntax.h"

#include <locale.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace lf {

bool isFieldBlank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n'; }

namespace {

bool isDecimalBlank(std::uint8_t c) { return isFieldBlank(c) || c == '\r'; }
bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }
std::uint8_t upper(std::uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 'a' + 'A') : c; }

int digitValue(std::uint8_t c, int base) {
    // 99 is above every base in use, so a character that is no digit fails the same test as a
    // digit too large for the base, such as 8 in octal.
    int v = 99;
    if (isDigit(c)) v = c - '0';
    else if (upper(c) >= 'A' && upper(c) <= 'F') v = upper(c) - 'A' + 10;
    return v < base ? v : -1;
}

constexpr std::uint64_t kWordLimit = 0xFFFF;
constexpr std::uint64_t kLongLimit = 0xFFFFFFFF;

// &H and &O numbers from the first digit at i: 16-bit two's complement up to
// FFFF, 32-bit up to FFFFFFFF, and beyond that an overflow.
void scanRadix(const Text& t, std::size_t i, int base, NumberScan& r) {
    std::uint64_t v = 0;
    for (; i < t.size(); ++i) {
        const int d = digitValue(static_cast<std::uint8_t>(t[i]), base);
        if (d < 0) break;
        r.hasDigits = true;
        // Once over the limit v stops growing, so it cannot wrap around in 64 bits, yet the loop
        // still consumes the remaining digits and r.end lies after them.
        if (v <= kLongLimit) v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    r.end = i;
    if (v > kLongLimit) {
        r.overflow = true;
        return;
    }
    // The size of the value decides, not the number of digits: 7FFF is 32767, 8000 is -32768, FFFF
    // and 0000FFFF are -1, and 10000 is 65536.
    if (v <= kWordLimit) r.value = v >= 0x8000 ? static_cast<Ext>(static_cast<std::int64_t>(v) - 0x10000) : static_cast<Ext>(v);
    else r.value = static_cast<Ext>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
}

// A fixed "C" locale keeps "." as the decimal point whatever locale the process has set. It is
// created once and kept.
locale_t cLocale() {
    static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

// The decimal form. The digits are collected as text and converted in one
// step, so the value is the correctly rounded extended value of the number.
void scanDecimal(const Text& t, std::size_t i, NumberScan& r) {
    enum class Phase { Sign, Mantissa, ExponentStart, ExponentDigits };
    Phase phase = Phase::Sign;
    std::string clean;
    std::string exponent;
    bool point = false;
    r.end = i;
    for (; i < t.size(); ++i) {
        const auto c = static_cast<std::uint8_t>(t[i]);
        // Blanks are skipped even between digits, so "1 2" reads as 12. r.end moves only with
        // characters taken, so trailing blanks stay outside the number.
        if (isDecimalBlank(c)) continue;
        bool taken = false;
        switch (phase) {
        case Phase::Sign:
            phase = Phase::Mantissa;
            if (c == '+' || c == '-') {
                if (c == '-') clean += '-';
                taken = true;
                break;
            }
            [[fallthrough]];
        case Phase::Mantissa:
            if (isDigit(c)) {
                clean += static_cast<char>(c);
                r.hasDigits = true;
                taken = true;
            } else if (c == '.' && !point) {
                clean += '.';
                point = true;
                taken = true;
            } else if ((upper(c) == 'E' || upper(c) == 'D') && r.hasDigits) {
                phase = Phase::ExponentStart;
                taken = true;
            }
            break;
        case Phase::ExponentStart:
            phase = Phase::ExponentDigits;
            if (c == '+' || c == '-') {
                if (c == '-') exponent += '-';
                taken = true;
                break;
            }
            [[fallthrough]];
        case Phase::ExponentDigits:
            if (isDigit(c)) {
                exponent += static_cast<char>(c);
                taken = true;
            }
            break;
        }
        if (!taken) break;
        r.end = i + 1;
    }
    if (!r.hasDigits) return;
    // An exponent without digits is dropped although its characters are consumed: "1E-" gives 1
    // with r.end at 3.
    if (exponent.find_first_of("0123456789") != std::string::npos) clean += "e" + exponent;
    const Ext v = strtold_l(clean.c_str(), nullptr, cLocale());
    // The extended type reaches further than a double, so a finite result such as 1E400 has to be
    // refused here as well.
    if (std::isinf(v) || std::fabs(v) > static_cast<Ext>(DBL_MAX)) {
        r.overflow = true;
        return;
    }
    r.value = v;
}

bool wholeIn(Ext v, Ext low, Ext high) { return v == std::floor(v) && v >= low && v <= high; }

}  // namespace

NumberScan scanNumber(const Text& t, std::size_t start) {
    NumberScan r;
    std::size_t i = std::min(start, t.size());
    while (i < t.size() && isFieldBlank(static_cast<std::uint8_t>(t[i]))) ++i;
    r.end = i;
    if (i < t.size() && t[i] == '&') {
        // "&" directly before a digit means octal, so "&17" is 15. With any other character after
        // it nothing is consumed and hasDigits stays false.
        const std::uint8_t next = i + 1 < t.size() ? upper(static_cast<std::uint8_t>(t[i + 1])) : 0;
        if (next == 'H') scanRadix(t, i + 2, 16, r);
        else if (next == 'O') scanRadix(t, i + 2, 8, r);
        else if (isDigit(next)) scanRadix(t, i + 1, 8, r);
    } else {
        scanDecimal(t, i, r);
    }
    if (!r.hasDigits || r.end >= t.size()) return r;
    // The marker must touch the number: in "5 %" the character at r.end is a blank, so the "%" is
    // left alone.
    const char marker = t[r.end];
    if (marker != '!' && marker != '#' && marker != '%' && marker != '&') return r;
    ++r.end;
    // An overflowed number has no value to check, so its marker is consumed without a range test,
    // and the two error flags are never set together.
    if (r.overflow) return r;
    // Both a fraction and a value out of range count as a mismatch, so "1.5%" and "40000%" fail
    // while "-32768%" passes.
    if (marker == '%' && !wholeIn(r.value, -32768.0L, 32767.0L)) r.typeMismatch = true;
    if (marker == '&' && !wholeIn(r.value, -2147483648.0L, 2147483647.0L)) r.typeMismatch = true;
    return r;
}

Ext numberValue(const Text& t, const Site& site) {
    const NumberScan r = scanNumber(t, 0);
    if (r.typeMismatch) raiseError(RunTimeError::TypeMismatch, site);
    if (r.overflow) raiseError(RunTimeError::Overflow, site);
    return r.hasDigits ? r.value : 0;
}

}  // namespace lf
