// The synthesizer's phase-locked loop: the division ratios the computer can
// set on the data port, and who sets the ratio.
#pragma once

namespace lf::pll {

/// The ratio byte the computer writes ranges over these, both included.
constexpr float kProgrammableRatioLow = 128;
constexpr float kProgrammableRatioHigh = 255;

/// How the loop's ratio is set: by the computer, or fixed in the hardware.
constexpr float kModeProgrammable = 0;
constexpr float kModeFixed = 1;

}  // namespace lf::pll
