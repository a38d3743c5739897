#include "services/device/tone.h"

#include "services/device/realtime.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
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

// The fast tick on the host: a thread paced by the monotonic clock. Ticks fall
// on absolute deadlines from the start, start + n * 2048 / 1193180 s, so
// waking late never stretches a tone: every overdue tick is delivered at
// once and the count of ticks matches elapsed real time.
class RealTicker : public FastTicker {
public:
    explicit RealTicker(ToneDriver& driver) : driver_(driver) {}

    ~RealTicker() override {
        {
            std::lock_guard guard(lock_);
            quit_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    RealTicker(const RealTicker&) = delete;
    RealTicker& operator=(const RealTicker&) = delete;

    // Called with the driver lock held, also from the tick thread itself (the
    // stop sequence of the last tick): only flags change here, nothing joins.
    void start() override {
        {
            std::lock_guard guard(lock_);
            if (!thread_.joinable()) spawn();
            running_ = true;
            ++generation_;
            origin_ = Steady::now();
        }
        followCallerPriority();
        wake_.notify_all();
    }

    void stop() override {
        std::lock_guard guard(lock_);
        running_ = false;
        ++generation_;
    }

    void waitForTick() override {
        std::unique_lock guard(lock_);
        // A tick since the last return counts: the caller may have read the
        // driver before it, and must not miss its one-tick window.
        if (delivered_ == seen_) {
            ticked_.wait_for(guard, kWaitLimit, [this] { return delivered_ != seen_ || quit_; });
        }
        seen_ = delivered_;
    }

private:
    using Steady = std::chrono::steady_clock;
    // 2048 / 1193180 s = 512 / 298295 s: after 298295 ticks exactly 512 s have
    // passed, so the origin moves on by whole periods and n stays small.
    static constexpr std::int64_t kTicksPerEpoch = 298295;
    static constexpr std::int64_t kNanosPerEpoch = 512'000'000'000;
    static constexpr auto kWaitLimit = std::chrono::milliseconds(5);

    static Steady::time_point deadline(Steady::time_point origin, std::int64_t n) {
        return origin + std::chrono::nanoseconds(n * kNanosPerEpoch / kTicksPerEpoch);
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
        // Terminal signals belong to the program thread: the tick thread
        // starts with all of them blocked.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        // It also leaves the CPU the keying program thread is pinned to.
        thread_ = std::thread([this] {
            releaseTimingPin();
            run();
        });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    // A program that spins under a real-time policy would starve the tick
    // thread on its CPU, as an interrupt never is; so the tick runs one step
    // above the caller. Without the privilege the tick keeps its priority:
    // the catch-up still keeps the tone's length exact.
    void followCallerPriority() {
        int policy = 0;
        sched_param caller{};
        if (pthread_getschedparam(pthread_self(), &policy, &caller) != 0) return;
        if (policy != SCHED_FIFO && policy != SCHED_RR) return;
        sched_param above = caller;
        above.sched_priority = std::min(caller.sched_priority + 1, sched_get_priority_max(SCHED_FIFO));
        if (pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &above) != 0) {
            pthread_setschedparam(thread_.native_handle(), policy, &caller);
        }
    }

    void run() {
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return quit_ || running_; });
            if (quit_) return;
            const std::uint64_t generation = generation_;
            Steady::time_point origin = origin_;
            std::int64_t n = 0;  // ticks delivered since origin
            auto current = [&] { return running_ && !quit_ && generation_ == generation; };
            while (current()) {
                guard.unlock();
                sleepUntil(deadline(origin, n + 1));
                guard.lock();
                const auto now = Steady::now();
                while (current() && deadline(origin, n + 1) <= now) {
                    guard.unlock();
                    driver_.fastTick();  // takes the driver lock
                    guard.lock();
                    ++n;
                    ++delivered_;
                    ticked_.notify_all();
                    if (n == kTicksPerEpoch) {
                        origin = deadline(origin, n);
                        n = 0;
                    }
                }
            }
        }
    }

    ToneDriver& driver_;
    std::mutex lock_;
    std::condition_variable wake_;    // start and quit, for the tick thread
    std::condition_variable ticked_;  // every tick, for a waiting program
    bool running_ = false;
    bool quit_ = false;
    std::uint64_t generation_ = 0;  // a new start or stop ends the current run
    Steady::time_point origin_;
    std::uint64_t delivered_ = 0;
    std::uint64_t seen_ = 0;  // the program thread's last look at delivered_
    std::thread thread_;
};

}  // namespace

ToneDriver::ToneDriver() : ticker_(std::make_unique<RealTicker>(*this)) {}

ToneDriver::~ToneDriver() {
    // The tick thread may be waiting for the driver lock: join it without
    // holding the lock, and before the state it uses goes away.
    ticker_.reset();
}

void ToneDriver::soundTone(std::int16_t frequency, Ext duration, const Site& site) {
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
        } else {
            portWrite(port::kPicCommand, kEndOfInterrupt, site);
        }
    } catch (const ProgramError& e) {
        // No program frame to unwind to on the tick thread: silence the tone
        // and keep the error for the program's next call.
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
    stopSequenceLocked(true, Site::current());
}

void ToneDriver::suspend() noexcept {
    std::lock_guard guard(lock_);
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
    {
        std::lock_guard guard(lock_);
        ticker = ticker_.get();
    }
    ticker->waitForTick();  // without the lock: the tick needs it
    raiseTickFault(site);
}

void ToneDriver::setWaitCheck(std::function<void()> check) { waitCheck_ = std::move(check); }

void ToneDriver::waitUntilSilent(const Site& site) {
    raiseTickFault(site);
    while (playing()) waitForTick(site);
}

bool ToneDriver::playing() const {
    std::lock_guard guard(lock_);
    return playing_;
}

std::uint16_t ToneDriver::remainingTicks() const {
    std::lock_guard guard(lock_);
    return remainingTicks_;
}

std::uint16_t ToneDriver::pendingTones() const {
    std::lock_guard guard(lock_);
    return static_cast<std::uint16_t>(queue_.size());
}

std::uint32_t ToneDriver::systemTimerCalls() const {
    std::lock_guard guard(lock_);
    return systemTimerCalls_;
}

void ToneDriver::setTicker(std::unique_ptr<FastTicker> ticker) {
    std::unique_ptr<FastTicker> old;
    {
        std::lock_guard guard(lock_);
        old = std::exchange(ticker_, std::move(ticker));
        if (playing_) {
            old->stop();
            ticker_->start();
        }
    }
    // `old` goes here, outside the lock: a real ticker joins its thread.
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
    return driver;
}

void soundTone(std::int16_t frequency, Ext duration, const Site& site) {
    toneDriver().soundTone(frequency, duration, site);
}

void checkToneFrequency(std::int16_t frequency, const Site& site) {
    if (frequency != 0 && frequency < kLowestFrequency) raiseError(RunTimeError::IllegalFunctionCall, site);
}

}  // namespace lf
