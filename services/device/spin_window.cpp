#include "services/device/spin_window.h"

#include <algorithm>

namespace lf {

namespace {

// The window is this many times the latest wake-ups' worst, plus the time a
// look at the clock and the start of the spin take. A wake-up later than any
// of the last ones remembered still lengthens its element, by what it was
// late beyond the window; then the window covers it.
constexpr std::int64_t kMarginNumerator = 3;
constexpr std::int64_t kMarginDenominator = 2;
constexpr std::int64_t kOverheadNs = 20'000;

}  // namespace

SpinWindow::SpinWindow(std::chrono::nanoseconds shortest, std::chrono::nanoseconds longest)
    : shortest_(shortest), longest_(std::max(shortest, longest)), window_(longest_) {
    // Until enough is seen, as if every wake-up had needed the longest.
    lateNs_.fill(longest_.count());
}

void SpinWindow::observe(std::chrono::nanoseconds late) {
    if (late.count() < 0) return;
    lateNs_[next_] = std::min(late.count(), longest_.count());
    next_ = (next_ + 1) % kRemembered;
    const std::int64_t worst = *std::max_element(lateNs_.begin(), lateNs_.end());
    const auto wanted = std::chrono::nanoseconds(worst * kMarginNumerator / kMarginDenominator + kOverheadNs);
    window_ = std::clamp(wanted, shortest_, longest_);
}

}  // namespace lf
