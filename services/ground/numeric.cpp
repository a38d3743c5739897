/*
 * Carries out the checked arithmetic and conversions of the numeric model. Each conversion rejects
 * a NaN first, rounds, and only then tests the range, so the test sees the value that would be
 * stored. Failures leave by raiseError with the site passed in, and no state is kept except the
 * thread's rounding mode, which roundEven relies on.
 */
#include "services/ground/numeric.h"

#include <cfenv>
#include <cfloat>
#include <cmath>

namespace lf {

namespace {

// Rounds to nearest, ties to even, in the extended format; the default
// floating-point environment rounds to nearest, which nearbyintl honours.
Ext roundEven(Ext x) { return std::nearbyintl(x); }

}  // namespace

float toSingle(Ext x, const Site& site) {
    if (std::isnan(x)) raiseError(RunTimeError::Overflow, site);
    const float stored = static_cast<float>(x);
    // Tested after the cast because a finite extended value such as 1e39 turns into infinity only
    // on conversion to float.
    if (std::isinf(stored)) raiseError(RunTimeError::Overflow, site);
    return stored;
}

Ext divide(Ext a, Ext b, const Site& site) {
    if (std::isnan(a) || std::isnan(b)) raiseError(RunTimeError::Overflow, site);
    if (b == 0) raiseError(a == 0 ? RunTimeError::Overflow : RunTimeError::DivisionByZero, site);
    return checked(a / b, site);
}

Ext checked(Ext x, const Site& site) {
    if (!std::isfinite(x)) raiseError(RunTimeError::Overflow, site);
    return x;
}

std::int16_t roundToInteger(Ext x, const Site& site) {
    if (std::isnan(x)) raiseError(RunTimeError::Overflow, site);
    const Ext r = roundEven(x);
    // The limits apply to the rounded value: 32767.4 becomes 32767 and passes, while 32767.5 ties
    // to the even 32768 and overflows.
    if (r < -32768.0L || r > 32767.0L) raiseError(RunTimeError::Overflow, site);
    return static_cast<std::int16_t>(r);
}

std::int32_t roundToLong(Ext x, const Site& site) {
    if (std::isnan(x)) raiseError(RunTimeError::Overflow, site);
    const Ext r = roundEven(x);
    if (r < -2147483648.0L || r > 2147483647.0L) raiseError(RunTimeError::Overflow, site);
    return static_cast<std::int32_t>(r);
}

std::uint16_t roundToWord(Ext x, const Site& site) {
    if (std::isnan(x)) raiseError(RunTimeError::Overflow, site);
    const Ext r = roundEven(x);
    if (r < -32768.0L || r > 65535.0L) raiseError(RunTimeError::Overflow, site);
    const auto n = static_cast<std::int32_t>(r);
    // Negative values take their two's complement bit pattern: -1 gives 65535 and -32768 gives
    // 32768.
    return static_cast<std::uint16_t>(n < 0 ? n + 65536 : n);
}

Ext floorOf(Ext x) { return std::floor(x); }

float integerToSingle(std::int16_t n) { return static_cast<float>(n); }

int compareValues(Ext a, Ext b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace lf
