/*
 * Holds two process-wide atomics, the installed termination check and one pending stop signal, and
 * starts an orderly unwind by throwing ProgramEnd.
 */
#include "services/ground/program_end.h"

#include <atomic>

namespace lf {

namespace {

std::atomic<void (*)()> gTerminationCheck{nullptr};
std::atomic<int> gStopSignal{0};

}  // namespace

void requestEnd(EndKind kind) { throw ProgramEnd{kind, kExitOk}; }

void checkTermination() {
    if (auto* check = gTerminationCheck.load()) check();
}

void setTerminationCheck(void (*check)()) { gTerminationCheck.store(check); }

void requestStop(int sig) noexcept {
    int none = 0;
    // Stores only over 0, so the first signal stays pending until takeStopRequest clears it.
    gStopSignal.compare_exchange_strong(none, sig);
}

int takeStopRequest() noexcept { return gStopSignal.exchange(0); }

bool stopRequested() noexcept { return gStopSignal.load(std::memory_order_relaxed) != 0; }

}  // namespace lf
