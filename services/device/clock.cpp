#include "services/device/clock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <thread>

namespace lf {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Taken during static initialisation, so the trace time base starts before
// anything in main can write a port.
const SteadyClock::time_point gProgramStart = SteadyClock::now();

constexpr long kNanosPerHundredth = 10'000'000;

// Counts interruptSleeps; the sleeps wait on it as a futex.
std::atomic<std::uint32_t> gInterrupts{0};
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
constexpr Ext kSecondsPerDay = 86400;

class SystemClock : public Clock {
public:
    std::chrono::nanoseconds monotonic() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - gProgramStart);
    }

    TimeOfDay timeOfDay() override {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // The calibration reads the time between short runs of its loop, so
        // a reading must be cheap: the broken-down time is worked out once
        // per second of the clock.
        thread_local time_t cachedSecond = -1;
        thread_local tm local{};
        if (now.tv_sec != cachedSecond) {
            localtime_r(&now.tv_sec, &local);
            cachedSecond = now.tv_sec;
        }
        TimeOfDay t;
        t.hours = local.tm_hour;
        t.minutes = local.tm_min;
        // A leap second (60) is held at 59 so the day never exceeds 86400 s.
        t.seconds = local.tm_sec > 59 ? 59 : local.tm_sec;
        t.hundredths = static_cast<int>(now.tv_nsec / kNanosPerHundredth);
        return t;
    }

    void sleepUntil(std::chrono::nanoseconds deadline) override {
        // steady_clock is CLOCK_MONOTONIC on Linux; the origin is the
        // program start, so the deadline is moved back to the clock's own.
        const auto absolute = gProgramStart.time_since_epoch() + deadline;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(absolute).count();
        if (ns <= 0) return;
        timespec target{};
        target.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        target.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        // An interrupt since this thread's last sleep ends this one at once.
        thread_local std::uint32_t seen = gInterrupts.load();
        const std::uint32_t now = gInterrupts.load();
        if (now != seen) {
            seen = now;
            return;
        }
        // Without FUTEX_CLOCK_REALTIME the bitset wait takes an absolute
        // CLOCK_MONOTONIC time, the clock of steady_clock.
        (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&gInterrupts), FUTEX_WAIT_BITSET_PRIVATE, now,
                        &target, nullptr, FUTEX_BITSET_MATCH_ANY);
        seen = gInterrupts.load();
    }
};

SystemClock gSystemClock;
static_assert(SteadyClock::is_steady);
std::atomic<Clock*> gInstalledClock{nullptr};

}  // namespace

void interruptSleeps() noexcept {
    gInterrupts.fetch_add(1);
    (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&gInterrupts), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                    nullptr, 0);
}

void Clock::sleepUntil(std::chrono::nanoseconds deadline) {
    const auto remaining = deadline - monotonic();
    if (remaining > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(remaining);
}

std::chrono::nanoseconds Clock::utc() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

Clock& clock() {
    Clock* installed = gInstalledClock.load(std::memory_order_acquire);
    return installed != nullptr ? *installed : gSystemClock;
}

void installClock(Clock* c) { gInstalledClock.store(c, std::memory_order_release); }

float timerSeconds() {
    const TimeOfDay t = clock().timeOfDay();
    // The integer steps are exact; only the division and the store round.
    const long hundredths = ((t.hours * 60L + t.minutes) * 60L + t.seconds) * 100L + t.hundredths;
    return toSingle(divide(static_cast<Ext>(hundredths), 100));
}

Ext elapsedSeconds(float from, float to) {
    Ext elapsed = Ext(to) - from;
    if (to < from) elapsed += kSecondsPerDay;
    return elapsed;
}

double programSeconds() {
    return std::chrono::duration<double>(clock().monotonic()).count();
}

}  // namespace lf
