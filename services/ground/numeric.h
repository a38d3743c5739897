// The numeric model: variables are singles (float) or 16-bit integers, all
// arithmetic runs in the x87 extended format (long double on x86-64) and is
// rounded to single only when a value is stored. Faults end the program with
// "Division by zero" or "Overflow" at the caller's call site.
//
// Rule for callers: widen before operating (`Ext(a) * b`), never `a * b` on
// two floats, which would round every intermediate step to single.
#pragma once

#include <cstdint>

#include "services/ground/run_time_error.h"

namespace lf {

using Ext = long double;
static_assert(sizeof(Ext) >= 10 && __LDBL_MANT_DIG__ == 64, "the numeric model needs the x87 80-bit format");

/// Stores an extended value in a single-precision variable (round to nearest,
/// ties to even). Beyond the single range, or not a number: "Overflow".
float toSingle(Ext x, const Site& site = Site::current());

/// a / b in the extended format. b == 0: "Division by zero" for a != 0,
/// "Overflow" for 0 / 0 (an invalid operation).
Ext divide(Ext a, Ext b, const Site& site = Site::current());

/// Checks an extended result of + - * for overflow or an invalid operation.
Ext checked(Ext x, const Site& site = Site::current());

/// Round to nearest, ties to even; result in -32768..32767, else "Overflow".
std::int16_t roundToInteger(Ext x, const Site& site = Site::current());
/// Round to nearest, ties to even; 32-bit signed range, else "Overflow".
std::int32_t roundToLong(Ext x, const Site& site = Site::current());
/// Round to nearest, ties to even; 0..65535 as is, -32768..-1 as n + 65536,
/// else "Overflow".
std::uint16_t roundToWord(Ext x, const Site& site = Site::current());
/// Largest integer not above x, still extended.
Ext floorOf(Ext x);
/// Exact.
float integerToSingle(std::int16_t n);
/// Exact comparison: -1 less, 0 equal, 1 greater.
int compareValues(Ext a, Ext b);

}  // namespace lf
