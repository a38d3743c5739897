// The number syntax shared by typed answers and file items.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/ground/numeric.h"
#include "services/ground/text.h"

namespace lf {

/// Result of scanning the number syntax at a position.
struct NumberScan {
    Ext value = 0;
    std::size_t end = 0;      // index just after the number (and its type marker)
    bool hasDigits = false;
    bool typeMismatch = false; // a misplaced "%" or "&"
    bool overflow = false;     // beyond the double-precision range
};
/// The number syntax applied to `t` from `start`.
NumberScan scanNumber(const Text& t, std::size_t start);

/// The number syntax applied to t; what follows is ignored; no number gives
/// 0. Misplaced type marker: "Type mismatch"; beyond the double range: "Overflow".
Ext numberValue(const Text& t, const Site& site = Site::current());

/// The blanks between numbers and fields: space, Tab and line feed.
bool isFieldBlank(std::uint8_t c);

}  // namespace lf
