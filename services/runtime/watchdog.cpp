/*
 * Turns the program thread's progress into keep-alive messages for the service manager.
 * startWatchdogNotifier takes the interval from the environment and, if there is one, leaves a
 * detached thread that compares the shared counter with its last look. Only a change of the
 * counter matters, never its value, so relaxed loads are enough.
 */
#include "services/runtime/watchdog.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "services/runtime/service_notify.h"

namespace lf {

namespace {

// An interval of 20 s gives a look every 5 s.
constexpr int kLooksPerInterval = 4;

void notifier(std::chrono::microseconds interval) {
    const auto period = interval / kLooksPerInterval;
    std::uint64_t seen = detail::gProgress.load(std::memory_order_relaxed);
    notifyServiceManager("WATCHDOG=1");
    for (;;) {
        std::this_thread::sleep_for(period);
        const std::uint64_t now = detail::gProgress.load(std::memory_order_relaxed);
        // A program thread that is stuck (or stopped, which stops this thread
        // too) sends nothing, and the service manager ends it.
        if (now != seen) notifyServiceManager("WATCHDOG=1");
        seen = now;
    }
}

}  // namespace

std::chrono::microseconds watchdogInterval() {
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (usec == nullptr) return std::chrono::microseconds::zero();
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr && std::atol(pid) != ::getpid())
        return std::chrono::microseconds::zero();
    char* end = nullptr;
    const unsigned long long value = std::strtoull(usec, &end, 10);
    // Refuses an empty value and one with text after the number, such as "30s".
    if (end == usec || *end != '\0') return std::chrono::microseconds::zero();
    return std::chrono::microseconds(value);
}

void startWatchdogNotifier() {
    static bool started = false;
    if (started) return;
    const auto interval = watchdogInterval();
    // Leaves before started is set, so a later call can still start the thread.
    if (interval <= std::chrono::microseconds::zero()) return;
    started = true;
    std::thread(notifier, interval).detach();
}

}  // namespace lf
