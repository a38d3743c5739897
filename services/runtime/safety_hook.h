// The programs' safety hook: what must happen at every end before the tone
// stops and the files close (the beacon lifts its key).
#pragma once

#include <functional>

namespace lf {

/// A hook run at every end before the tone stops and files close: must be
/// quick and must not throw (the beacon writes its key-up byte here). It may
/// also run from the signal watchdog thread when the program is stuck.
void setSafetyHook(std::function<void()> hook);

/// Runs the hook, if any; whatever it throws is dropped.
void runSafetyHook() noexcept;

}  // namespace lf
