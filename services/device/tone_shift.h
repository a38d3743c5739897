// Moving the reference tone by a fraction of a hertz, which timer channel 2
// cannot do: the QRSS keying modes shift the PLL's output this way.
#pragma once

#include <chrono>

#include "services/ground/run_time_error.h"

namespace lf {

/// A tone device that can add a fine offset to the timer's frequency.
class ToneShifter {
public:
    virtual ~ToneShifter() = default;
    /// Smallest step of the offset in Hz; 0 when the output behind it cannot
    /// move the tone at all.
    virtual double shiftResolutionHz() const = 0;
    /// From `seconds` (monotonic, programSeconds) on, the tone sounds
    /// `hertz` above 1193180 / divisor, with its phase continuous. May raise
    /// a run-time error like a port write.
    virtual void shiftTone(double seconds, double hertz, const Site& site) = 0;
};

/// The process's tone output's shift resolution in Hz; 0 when it cannot
/// shift (the simulated PC, the PC speaker).
double toneShiftResolution();
/// Shifts the process's reference tone by `hertz` from the monotonic time
/// `at` on. "Device unavailable" when the tone output cannot.
void shiftTone(double hertz, std::chrono::nanoseconds at, const Site& site = Site::current());

}  // namespace lf
