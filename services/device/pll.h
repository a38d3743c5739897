// The synthesizer's phase-locked loop: the division ratios the computer can
// set on the data port, who sets the ratio, and the frequencies the loop's
// reference tone cannot reach.
#pragma once

#include "services/ground/numeric.h"

namespace lf::pll {

/// The ratio byte the computer writes ranges over these, both included.
constexpr float kProgrammableRatioLow = 128;
constexpr float kProgrammableRatioHigh = 255;

/// How the loop's ratio is set: by the computer, or fixed in the hardware.
constexpr float kModeProgrammable = 0;
constexpr float kModeFixed = 1;

/// The lowest tone the tone generator sounds, in Hz (below it soundTone
/// refuses the tone).
constexpr float kLowestToneHz = 37;

/// The searches try, for each ratio n, the tones floor(desired / n) - 1 and
/// the two above it; the lowest of all is that of the highest ratio. True
/// when that tone is below the lowest the tone generator sounds: the search
/// would offer a result no hardware can make (a negative tone for 0 Hz or
/// below). A highest ratio of 0 or below sets no such bound.
inline bool toneBelowLowest(float desiredHz, float ratioHigh) {
    if (compareValues(ratioHigh, 0) <= 0) return false;
    return compareValues(floorOf(divide(desiredHz, ratioHigh)) - 1, kLowestToneHz) < 0;
}

/// The lowest frequency toneBelowLowest lets through for `ratioHigh` (above 0).
inline float lowestFrequencyHz(float ratioHigh) { return toSingle(Ext(kLowestToneHz + 1) * ratioHigh); }

}  // namespace lf::pll
