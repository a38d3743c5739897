// How long before a deadline a keying wait stops sleeping and spins: long
// enough to cover how late this machine's wake-ups have come lately, and no
// longer, since every microsecond of it is a microsecond of a core.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lf {

class SpinWindow {
public:
    /// Starts at `longest`, the stretch that covers a wake-up on a loaded
    /// machine, until the wake-ups seen say less is enough; never below
    /// `shortest`.
    SpinWindow(std::chrono::nanoseconds shortest, std::chrono::nanoseconds longest);

    /// A sleep meant to end at some moment ended `late` after it (a sleep
    /// cut short by a signal ends early: not a wake-up to learn from).
    void observe(std::chrono::nanoseconds late);

    /// The stretch to spin before the next deadline.
    std::chrono::nanoseconds window() const { return window_; }

    /// The wake-ups remembered: some 20 s of keying at 13 WPM.
    static constexpr std::size_t kRemembered = 128;

private:
    std::chrono::nanoseconds shortest_;
    std::chrono::nanoseconds longest_;
    std::array<std::int64_t, kRemembered> lateNs_;
    std::size_t next_ = 0;
    std::chrono::nanoseconds window_;
};

}  // namespace lf
