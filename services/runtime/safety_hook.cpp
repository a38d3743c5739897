#include "services/runtime/safety_hook.h"

#include <utility>

namespace lf {

namespace {

std::function<void()> gSafetyHook;

}  // namespace

void setSafetyHook(std::function<void()> hook) { gSafetyHook = std::move(hook); }

void runSafetyHook() noexcept {
    if (!gSafetyHook) return;
    try {
        gSafetyHook();
    } catch (...) {
        // The hook is the last line of defence for the key line; an end is
        // already under way and must go on whatever it met.
    }
}

}  // namespace lf
