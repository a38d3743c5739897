// The service manager's watchdog (WatchdogSec=): WATCHDOG=1 is sent only
// while the program thread proves progress. The keying loop advances a
// counter, which costs it one atomic increment and never a system call; a
// thread of normal priority looks at it and sends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace lf {

namespace detail {
inline std::atomic<std::uint64_t> gProgress{0};
}  // namespace detail

/// Called by the loops that prove the program alive (every pass of an
/// element wait, the waits for a device). Lock-free, never blocks.
inline void noteProgress() noexcept { detail::gProgress.fetch_add(1, std::memory_order_relaxed); }

/// The watchdog interval the service manager asked for (WATCHDOG_USEC, for
/// this process when WATCHDOG_PID says so); zero when none.
std::chrono::microseconds watchdogInterval();

/// Starts the thread that sends WATCHDOG=1 every quarter of the interval in
/// which progress was noted; nothing when no watchdog was asked for. Started
/// after the privileges are given up and before the real-time policy is
/// taken, so it holds neither. Starts one at most.
void startWatchdogNotifier();

}  // namespace lf
