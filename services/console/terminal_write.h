// Writing bytes to the terminal whole, whether or not its descriptor is
// non-blocking (the renderer sets it so, and the key reader may).
#pragma once

#include <atomic>
#include <cstddef>

namespace lf {

/// How long a terminal may take nothing before a write gives up on it.
constexpr int kWriteWaitMs = 1000;

/// Writes all `length` bytes of `data` to `fd`, waiting while the terminal
/// takes nothing. Without `abandoned` a terminal that takes nothing for
/// `waitMs` counts as stalled and the write gives up; with it the write waits
/// as long as the terminal needs, in steps of `waitMs`, until `*abandoned`
/// turns true. False when it gave up, or the terminal is gone.
/// Async-signal-safe: write(2), poll(2) and atomics only.
bool writeAll(int fd, const char* data, std::size_t length, int waitMs = kWriteWaitMs,
              const std::atomic<bool>* abandoned = nullptr) noexcept;

}  // namespace lf
