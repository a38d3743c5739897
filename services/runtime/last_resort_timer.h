// Ends the process (SIGKILL) should a last-moment clean-up block, for
// instance on a lock held by the thread that faulted. Not alarm(): SIGALRM
// is a signal a user may send, answered like SIGTERM.
#pragma once

namespace lf {

/// Creates the timer, unarmed; without it arming does nothing.
void createLastResortTimer() noexcept;
/// Kills the process `seconds` from now. Async-signal-safe.
void armLastResortTimer(int seconds) noexcept;
/// After a stop: an armed timer counts its time again from now, so the time
/// the process was stopped does not count. Async-signal-safe.
void restartLastResortTimer() noexcept;

}  // namespace lf
