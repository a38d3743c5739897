// Keeping busy-wait timing exact on a shared Linux machine.
#pragma once

#include <string>

namespace lf {

/// Raises the program's scheduling priority, pins it to one CPU and locks its
/// memory where permitted, so busy-wait delays keep their calibrated length.
/// Returns an empty text when everything was granted, otherwise one short
/// warning line for the screen saying what was refused and how to grant it.
std::string beginPreciseTiming();

}  // namespace lf
