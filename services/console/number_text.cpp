#include "services/console/number_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/ground/numeric.h"

namespace lf {

namespace {

constexpr int kCarriedDigits = 16;  // the exact value is first rounded to these
constexpr int kShownDigits = 7;
constexpr int kMaxFixedPower = 7;   // beyond 10^7 either way the exponent form is used

}  // namespace

Text numberText(float value) {
    if (value == 0.0f) return " 0";  // -0 too
    Text text(1, std::signbit(value) ? '-' : ' ');
    if (!std::isfinite(value)) {
        // No variable holds one (toSingle refuses them); say so rather than
        // misreading the digits below.
        text += std::isnan(value) ? "NaN" : "INF";
        return text;
    }

    // The single widens exactly, and the C library's conversion is exact, so
    // this is the decimal expansion rounded to 16 significant digits:
    // "d.ddddddddddddddde+XX".
    char expansion[48];
    std::snprintf(expansion, sizeof expansion, "%.*Le", kCarriedDigits - 1, std::fabs(static_cast<Ext>(value)));
    char digits[kCarriedDigits];
    digits[0] = expansion[0];
    std::memcpy(digits + 1, expansion + 2, kCarriedDigits - 1);
    int leadPower = std::atoi(std::strchr(expansion, 'e') + 1);  // power of ten of digits[0]

    // Second rounding, to 7 digits, halves away from zero.
    if (digits[kShownDigits] >= '5') {
        int i = kShownDigits - 1;
        while (i >= 0 && digits[i] == '9') digits[i--] = '0';
        if (i >= 0) {
            ++digits[i];
        } else {
            digits[0] = '1';
            ++leadPower;
        }
    }
    int count = kShownDigits;
    while (count > 1 && digits[count - 1] == '0') --count;

    const int lastPower = leadPower - (count - 1);  // E: the power of the last digit
    const int before = leadPower + 1;               // P: digits before the point

    if (std::abs(lastPower) > kMaxFixedPower || before > kMaxFixedPower) {
        text += digits[0];
        if (count > 1) {
            text += '.';
            text.append(digits + 1, count - 1);
        }
        const int exponent = before - 1;
        char field[16];
        std::snprintf(field, sizeof field, "E%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        text += field;
    } else if (before <= 0) {
        text += '.';
        text.append(static_cast<std::size_t>(-before), '0');
        text.append(digits, count);
    } else if (before >= count) {
        text.append(digits, count);
        text.append(static_cast<std::size_t>(before - count), '0');
    } else {
        text.append(digits, before);
        text += '.';
        text.append(digits + before, count - before);
    }
    return text;
}

Text numberText(std::int16_t value) {
    Text text(1, value < 0 ? '-' : ' ');
    text += std::to_string(std::abs(static_cast<int>(value)));
    return text;
}

Text hexText(std::int32_t n) {
    char digits[12];
    std::snprintf(digits, sizeof digits, "%X", static_cast<unsigned>(static_cast<std::uint32_t>(n)));
    return digits;
}

}  // namespace lf
