// Clocks: the monotonic clock that times the fast tick and the trace, and the
// time of day behind timerSeconds. Tests install a controllable clock.
#pragma once

#include <chrono>

#include "services/ground/numeric.h"

namespace lf {

struct TimeOfDay {
    int hours = 0;       // 0..23
    int minutes = 0;     // 0..59
    int seconds = 0;     // 0..59
    int hundredths = 0;  // 0..99
};

class Clock {
public:
    virtual ~Clock() = default;
    /// Monotonic time since a fixed origin (the system clock: program start);
    /// programSeconds and the trace take their time from it.
    virtual std::chrono::nanoseconds monotonic() = 0;
    /// Local time of day.
    virtual TimeOfDay timeOfDay() = 0;
    /// UTC since 1970 by the system's real-time clock (the WSPR slots); a
    /// test clock that runs the slots overrides it.
    virtual std::chrono::nanoseconds utc();
    /// Sleeps until monotonic() reads at least `deadline`, or less long: a
    /// signal, interruptSleeps or the host's timer slack may end it early or
    /// a little late, so callers check the clock again. The system clock
    /// sleeps on an absolute deadline, which a late wake-up or a preemption
    /// cannot push back.
    virtual void sleepUntil(std::chrono::nanoseconds deadline);
};

/// The clock every service uses; the system clock unless a test installed one.
Clock& clock();
/// Installs `c` (not owned) as the service clock; nullptr restores the system clock.
void installClock(Clock* c);

/// Ends every sleepUntil of the system clock now in progress, and the next
/// one a thread starts that has not slept since (so a thread that looked for
/// news just before the call does not sleep through it): the signal watcher
/// calls it, so a wait can sleep long and still answer a signal at once.
void interruptSleeps() noexcept;

/// Seconds since midnight as a single, in hundredths (the day-of-time model).
float timerSeconds();
/// Seconds from reading `from` to reading `to` of timerSeconds, taking a
/// midnight in between into account (to < from means the day changed).
Ext elapsedSeconds(float from, float to);
/// Seconds on the monotonic clock since the program started (trace time base).
double programSeconds();

}  // namespace lf
