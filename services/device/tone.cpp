#include "services/device/tone.h"

#include "services/device/realtime.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>
#include <utility>

#include "services/device/ports.h"

namespace lf {

namespace {

constexpr std::uint8_t kIrq0 = 0x01;            // port 21h bit 0: timer interrupt mask
constexpr std::uint8_t kEndOfInterrupt = 0x20;  // port 20h: non-specific EOI
constexpr std::uint8_t kChannel2SquareWave = 0xB6;  // channel 2, lobyte/hibyte, mode 3, binary
constexpr std::uint8_t kFastCountLow = 0x00;    // channel 0 count 2048 = 0800h
constexpr std::uint8_t kFastCountHigh = 0x08;
constexpr std::uint8_t kChainStep = 8;          // 256 / 8 = every 32nd fast tick
constexpr std::int32_t kMaxDuration = 65535;    // clock ticks
constexpr Ext kFastTicksPerClockTick = 22;      // c, before the factor 3/2 of the tick count
constexpr std::int32_t kMaxCount = 65535;
constexpr std::int16_t kLowestFrequency = kLowestToneHz;  // 1193180 / 37 still fits in 16 bits
constexpr std::uint16_t kInaudibleDivisor = 18;  // frequency 0: about 66.3 kHz

void orPort(std::uint16_t address, std::uint8_t bits, const Site& site) {
    portWrite(address, static_cast<std::uint8_t>(portRead(address) | bits), site);
}

void andPort(std::uint16_t address, std::uint8_t bits, const Site& site) {
    portWrite(address, static_cast<std::uint8_t>(portRead(address) & bits), site);
}

// The fast tick on the host, counted from the monotonic clock. Tick n falls on
// the absolute deadline start + n * 2048 / 1193180 s; whoever looks at the
// driver first (the program, or the thread below) counts the ticks due by
// then, so the count matches elapsed real time and a late look never
// stretches a tone. Nothing needs a tick in the middle of a tone: the thread
// sleeps until the sounding tone ends (where the next one is loaded or the
// stop sequence runs), once a tone rather than 582 times a second.
class ClockTicker : public FastTicker {
public:
    explicit ClockTicker(ToneDriver& driver) : driver_(driver) {}

    ~ClockTicker() override {
        {
            std::lock_guard guard(lock_);
            quit_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    ClockTicker(const ClockTicker&) = delete;
    ClockTicker& operator=(const ClockTicker&) = delete;

    // Called with the driver lock held, also from the thread itself (the stop
    // sequence at a tone's end): only flags change here, nothing joins.
    void start() override {
        {
            std::lock_guard guard(lock_);
            if (!thread_.joinable()) spawn();
            running_ = true;
            origin_ = Steady::now();
            delivered_ = 0;
            armed_ = false;
        }
        followCallerPriority();
    }

    void stop() override {
        std::lock_guard guard(lock_);
        running_ = false;
        armed_ = false;
        wake_.notify_all();
    }

    std::uint64_t due() override {
        std::lock_guard guard(lock_);
        if (!running_) return 0;
        const std::uint64_t passed = ticksBy(Steady::now());
        if (passed <= delivered_) return 0;
        return passed - std::exchange(delivered_, passed);
    }

    void changeIn(std::uint32_t ticks) override {
        {
            std::lock_guard guard(lock_);
            if (!running_) return;
            armed_ = true;
            armedTick_ = delivered_ + ticks;
        }
        wake_.notify_all();
    }

    void waitForTick(std::uint32_t ticksToChange) override {
        Steady::time_point until;
        {
            std::lock_guard guard(lock_);
            if (!running_) return;
            until = deadline(origin_, delivered_ + std::max<std::uint32_t>(ticksToChange, 1));
        }
        sleepUntil(std::min(until, Steady::now() + kWaitLimit));
    }

    // A program that spins under a real-time policy would starve the thread
    // on its CPU, as an interrupt never is; so it runs one step above the
    // caller. Without the privilege it keeps its priority: the count from
    // the clock keeps the tone's length exact all the same.
    void followCallerPriority() override {
        std::lock_guard guard(lock_);
        if (!thread_.joinable()) return;
        int policy = 0;
        sched_param caller{};
        if (pthread_getschedparam(pthread_self(), &policy, &caller) != 0) return;
        if (pthread_equal(pthread_self(), thread_.native_handle())) return;
        if (policy != SCHED_FIFO && policy != SCHED_RR) {
            const sched_param normal{};
            pthread_setschedparam(thread_.native_handle(), SCHED_OTHER, &normal);
            return;
        }
        sched_param above = caller;
        above.sched_priority = std::min(caller.sched_priority + 1, sched_get_priority_max(SCHED_FIFO));
        if (pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &above) != 0) {
            pthread_setschedparam(thread_.native_handle(), policy, &caller);
        }
    }

private:
    using Steady = std::chrono::steady_clock;
    // 2048 / 1193180 s = 512 / 298295 s: after 298295 ticks exactly 512 s
    // have passed, so whole epochs are counted apart and nothing overflows.
    static constexpr std::int64_t kTicksPerEpoch = 298295;
    static constexpr std::int64_t kNanosPerEpoch = 512'000'000'000;
    // How long the program's wait sleeps at most between its checks (for a
    // terminating signal); a wait can last 112 s.
    static constexpr auto kWaitLimit = std::chrono::milliseconds(10);

    static Steady::time_point deadline(Steady::time_point origin, std::uint64_t n) {
        const auto ticks = static_cast<std::int64_t>(n);
        return origin + std::chrono::nanoseconds((ticks / kTicksPerEpoch) * kNanosPerEpoch +
                                                 (ticks % kTicksPerEpoch) * kNanosPerEpoch / kTicksPerEpoch);
    }

    // Ticks whose deadline is at or before `now`.
    std::uint64_t ticksBy(Steady::time_point now) const {
        const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - origin_).count();
        if (ns <= 0) return 0;
        auto n = static_cast<std::uint64_t>((ns / kNanosPerEpoch) * kTicksPerEpoch +
                                            (ns % kNanosPerEpoch) * kTicksPerEpoch / kNanosPerEpoch);
        while (deadline(origin_, n + 1) <= now) ++n;
        while (n > 0 && deadline(origin_, n) > now) --n;
        return n;
    }

    static void sleepUntil(Steady::time_point when) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        timespec target{};
        target.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        target.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        // steady_clock is CLOCK_MONOTONIC on Linux.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
        }
    }

    void spawn() {
        // Terminal signals belong to the program thread: the thread starts
        // with all of them blocked. Created by the program thread, it starts
        // with that thread's scheduling.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        // It also leaves the CPU the keying program thread is pinned to.
        thread_ = std::thread([this] {
            releaseTimingPin();
            // It wakes a few times a minute: on time, not within the
            // default 50 us of slack.
            (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            run();
        });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void run() {
        std::unique_lock guard(lock_);
        for (;;) {
            if (quit_) return;
            if (!running_ || !armed_) {
                wake_.wait(guard);
                continue;
            }
            const Steady::time_point when = deadline(origin_, armedTick_);
            if (Steady::now() < when) {
                // A new start or a new tone wakes it to look again.
                wake_.wait_until(guard, when);
                continue;
            }
            armed_ = false;
            guard.unlock();
            driver_.catchUp();  // takes the driver lock; arms the next end
            guard.lock();
        }
    }

    ToneDriver& driver_;
    std::mutex lock_;
    std::condition_variable wake_;  // start, stop, a new end, quit
    bool running_ = false;
    bool quit_ = false;
    bool armed_ = false;
    std::uint64_t armedTick_ = 0;  // the end of the sounding tone, in ticks from origin_
    Steady::time_point origin_;
    std::uint64_t delivered_ = 0;  // ticks counted since origin_
    std::thread thread_;
};

}  // namespace

ToneDriver::ToneDriver() : ticker_(std::make_unique<ClockTicker>(*this)) {}

ToneDriver::~ToneDriver() {
    // The thread may be waiting for the driver lock: join it without holding
    // the lock, and before the state it uses goes away.
    ticker_.reset();
}

void ToneDriver::soundTone(std::int16_t frequency, Ext duration, const Site& site) {
    {
        std::lock_guard guard(lock_);
        catchUpLocked();
    }
    raiseTickFault(site);
    if (std::signbit(duration)) raiseError(RunTimeError::IllegalFunctionCall, site);
    if (duration == 0) {
        std::lock_guard guard(lock_);
        stopSequenceLocked(false, site);
        return;
    }
    if (roundToLong(duration, site) > kMaxDuration) raiseError(RunTimeError::IllegalFunctionCall, site);
    const std::int32_t count = std::min(roundToLong(duration * kFastTicksPerClockTick, site), kMaxCount);
    if (count == 0) return;

    // Two separate reads, as the tick may run between them.
    while (pendingTones() > 1 || remainingTicks() > 1) waitForTick(site);

    checkToneFrequency(frequency, site);
    std::uint16_t divisor = kInaudibleDivisor;
    if (frequency >= kLowestFrequency) {
        divisor = static_cast<std::uint16_t>(kTimerInputHz / static_cast<std::uint32_t>(frequency));
    }
    const auto ticks = static_cast<std::uint16_t>(std::min(count + count / 2, kMaxCount));
    {
        std::lock_guard guard(lock_);
        queue_.push_back(QueuedTone{ticks, divisor});
    }
    startSequence(site);
}

void ToneDriver::startSequence(const Site& site) {
    std::lock_guard guard(lock_);
    chainCounter_ = 0;
    orPort(port::kPicMask, kIrq0, site);
    if (!playing_) {
        playing_ = true;
        ticker_->start();
        portWrite(port::kTimer0, kFastCountLow, site);
        portWrite(port::kTimer0, kFastCountHigh, site);
        portWrite(port::kTimerControl, kChannel2SquareWave, site);
        orPort(port::kSpeaker, port::kSpeakerOn, site);
    }
    andPort(port::kPicMask, static_cast<std::uint8_t>(~kIrq0), site);
    tellTickerLocked();
}

void ToneDriver::stopSequenceLocked(bool atExit, const Site& site) {
    // At exit every step is tried even when one is refused: the tone and the
    // timer rate are restored as far as the hardware lets us.
    auto step = [atExit](auto&& write) {
        if (!atExit) {
            write();
            return;
        }
        try {
            write();
        } catch (const ProgramError&) {
        }
    };
    step([&] { orPort(port::kPicMask, kIrq0, site); });
    remainingTicks_ = 0;
    queue_.clear();
    playing_ = false;
    step([&] { andPort(port::kSpeaker, static_cast<std::uint8_t>(~port::kSpeakerOn), site); });
    ticker_->stop();
    step([&] { portWrite(port::kTimer0, 0x00, site); });
    step([&] { portWrite(port::kTimer0, 0x00, site); });
    step([&] { andPort(port::kPicMask, static_cast<std::uint8_t>(~kIrq0), site); });
}

void ToneDriver::fastTick() noexcept {
    std::lock_guard guard(lock_);
    tickLocked(true);
    tellTickerLocked();
}

void ToneDriver::catchUp() noexcept {
    std::lock_guard guard(lock_);
    catchUpLocked();
}

void ToneDriver::catchUpLocked() noexcept {
    if (!playing_) return;
    advanceLocked(ticker_->due());
    tellTickerLocked();
}

void ToneDriver::tellTickerLocked() {
    // The sounding tone ends when its count reaches 0; a tone only queued is
    // loaded at the next tick.
    if (playing_) ticker_->changeIn(remainingTicks_ > 0 ? remainingTicks_ : 1);
}

void ToneDriver::advanceLocked(std::uint64_t n) noexcept {
    while (n > 0 && playing_) {
        if (remainingTicks_ > 1) {
            // The middle of a tone changes nothing but the counts.
            const auto quiet = static_cast<std::uint16_t>(std::min<std::uint64_t>(n, remainingTicks_ - 1u));
            remainingTicks_ = static_cast<std::uint16_t>(remainingTicks_ - quiet);
            countChainLocked(quiet);
            n -= quiet;
            continue;
        }
        // Counted, the acknowledgements are not written: they would reach
        // only the simulated interrupt controller (the host kernel serves
        // its own), and a tone's worth of them at once would hold the bus
        // from the keying.
        tickLocked(false);
        --n;
    }
}

void ToneDriver::countChainLocked(std::uint64_t n) {
    // The chain counter falls by 8 a tick and reaches 0 every 32nd.
    const unsigned untilZero = chainCounter_ == 0 ? 32u : chainCounter_ / kChainStep;
    if (n >= untilZero) systemTimerCalls_ += static_cast<std::uint32_t>(1 + (n - untilZero) / 32);
    chainCounter_ = static_cast<std::uint8_t>(chainCounter_ - static_cast<std::uint8_t>((n % 32) * kChainStep));
}

void ToneDriver::tickLocked(bool acknowledge) noexcept {
    if (!playing_) return;
    const Site site = Site::current();
    try {
        bool sounding = false;
        if (remainingTicks_ > 0) sounding = --remainingTicks_ > 0;
        if (!sounding) {
            if (queue_.empty()) {
                stopSequenceLocked(false, site);
            } else {
                const QueuedTone next = queue_.front();
                queue_.pop_front();
                remainingTicks_ = next.ticks;
                divisor_ = next.divisor;
                portWrite(port::kTimer2, static_cast<std::uint8_t>(next.divisor & 0xFF), site);
                portWrite(port::kTimer2, static_cast<std::uint8_t>(next.divisor >> 8), site);
            }
        }
        chainCounter_ = static_cast<std::uint8_t>(chainCounter_ - kChainStep);
        if (chainCounter_ == 0) {
            ++systemTimerCalls_;  // the system handler acknowledges by itself
        } else if (acknowledge) {
            portWrite(port::kPicCommand, kEndOfInterrupt, site);
        }
    } catch (const ProgramError& e) {
        // No program frame to unwind to on the tick's thread: silence the
        // tone and keep the error for the program's next call.
        if (!tickFaulted_) {
            tickFaulted_ = true;
            tickError_ = e.error();
            tickDetail_ = e.detail();
        }
        stopSequenceLocked(true, site);
    }
}

void ToneDriver::raiseTickFault(const Site& site) {
    std::unique_lock guard(lock_);
    if (!tickFaulted_) return;
    tickFaulted_ = false;
    const RunTimeError error = tickError_;
    std::string detail = std::move(tickDetail_);
    guard.unlock();
    raiseError(error, std::move(detail), site);
}

void ToneDriver::stop() noexcept {
    std::lock_guard guard(lock_);
    catchUpLocked();
    stopSequenceLocked(true, Site::current());
}

void ToneDriver::suspend() noexcept {
    std::lock_guard guard(lock_);
    catchUpLocked();
    suspended_.clear();
    if (playing_) {
        if (remainingTicks_ > 0) suspended_.push_back(QueuedTone{remainingTicks_, divisor_});
        suspended_.insert(suspended_.end(), queue_.begin(), queue_.end());
    }
    stopSequenceLocked(true, Site::current());
}

void ToneDriver::resume(const Site& site) {
    std::lock_guard guard(lock_);
    if (suspended_.empty()) return;
    queue_ = std::exchange(suspended_, {});
    startSequence(site);
}

void ToneDriver::waitForTick(const Site& site) {
    if (waitCheck_) waitCheck_();
    FastTicker* ticker = nullptr;
    std::uint32_t ticksToChange = 1;
    {
        std::lock_guard guard(lock_);
        catchUpLocked();
        ticker = ticker_.get();
        // Both waits are for the sounding tone to reach its last tick or its end.
        if (remainingTicks_ > 1) ticksToChange = remainingTicks_ - 1u;
    }
    ticker->waitForTick(ticksToChange);  // without the lock: the tick needs it
    raiseTickFault(site);
}

void ToneDriver::setWaitCheck(std::function<void()> check) { waitCheck_ = std::move(check); }

void ToneDriver::waitUntilSilent(const Site& site) {
    raiseTickFault(site);
    while (playing()) waitForTick(site);
}

void ToneDriver::waitUntilSounding(const Site& site) {
    raiseTickFault(site);
    while (playing() && remainingTicks() == 0) waitForTick(site);
}

bool ToneDriver::playing() {
    std::lock_guard guard(lock_);
    catchUpLocked();
    return playing_;
}

std::uint16_t ToneDriver::remainingTicks() {
    std::lock_guard guard(lock_);
    catchUpLocked();
    return remainingTicks_;
}

std::uint16_t ToneDriver::pendingTones() {
    std::lock_guard guard(lock_);
    catchUpLocked();
    return static_cast<std::uint16_t>(queue_.size());
}

std::uint32_t ToneDriver::systemTimerCalls() {
    std::lock_guard guard(lock_);
    catchUpLocked();
    return systemTimerCalls_;
}

void ToneDriver::followCallerPriority() {
    std::lock_guard guard(lock_);
    ticker_->followCallerPriority();
}

void ToneDriver::setTicker(std::unique_ptr<FastTicker> ticker) {
    std::unique_ptr<FastTicker> old;
    {
        std::lock_guard guard(lock_);
        catchUpLocked();
        old = std::exchange(ticker_, std::move(ticker));
        if (playing_) {
            old->stop();
            ticker_->start();
            tellTickerLocked();
        }
    }
    // `old` goes here, outside the lock: a clock ticker joins its thread.
}

void ManualTicker::start() {
    running_ = true;
    ++starts_;
}

void ManualTicker::stop() {
    running_ = false;
    ++stops_;
}

void ManualTicker::tick(std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        ++elapsed_;
        if (running_) driver_.fastTick();
    }
}

ToneDriver& toneDriver() {
    static ToneDriver driver;
    // Its thread takes the keying's scheduling as soon as the keying does.
    [[maybe_unused]] static const bool following =
        (setKeyingPolicyHook([] { toneDriver().followCallerPriority(); }), true);
    return driver;
}

void soundTone(std::int16_t frequency, Ext duration, const Site& site) {
    toneDriver().soundTone(frequency, duration, site);
}

void checkToneFrequency(std::int16_t frequency, const Site& site) {
    if (frequency != 0 && frequency < kLowestFrequency) raiseError(RunTimeError::IllegalFunctionCall, site);
}

}  // namespace lf
