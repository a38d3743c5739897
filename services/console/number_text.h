// The texts of numbers as the programs print them.
#pragma once

#include <cstdint>

#include "services/ground/text.h"

namespace lf {

/// Sign position and up to 7 significant digits.
Text numberText(float value);
Text numberText(std::int16_t value);
/// Upper-case hexadecimal of n as 32-bit two's complement, no leading zeros.
Text hexText(std::int32_t n);

}  // namespace lf
