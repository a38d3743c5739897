// The tone generator: timer channel 2 driven by a fast tick of 582.607 Hz that
// counts each tone's length, with a queue of at most two pending tones. On the
// host the ticks are counted from the clock whenever the driver is looked at,
// and a thread wakes only where a tone ends, not at every tick.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "services/ground/numeric.h"

namespace lf {

constexpr double kFastTickHz = 1193180.0 / 2048.0;  // 582.607 Hz
constexpr std::uint32_t kTimerInputHz = 1193180;

struct QueuedTone {
    std::uint16_t ticks = 0;    // length in fast ticks
    std::uint16_t divisor = 0;  // channel 2 count
};

/// Source of fast ticks. The real one counts them from the monotonic clock;
/// the manual one (tests) ticks only when told, and lets a waiting soundTone
/// advance time itself. start, stop, due and changeIn are called with the
/// driver lock held.
class FastTicker {
public:
    virtual ~FastTicker() = default;
    virtual void start() = 0;  // the fast tick is installed
    virtual void stop() = 0;   // the system timer handler is back
    /// Called by the program thread while it waits on the driver: returns
    /// after at least one more tick may have happened. Nothing the program
    /// waits for changes before `ticksToChange` more ticks, so a ticker may
    /// sleep until then (but not so long that the wait check goes unasked).
    virtual void waitForTick(std::uint32_t ticksToChange) = 0;
    /// Ticks that have fallen due since the last call and are not yet
    /// delivered; the driver counts them before it reads or changes its state.
    virtual std::uint64_t due() { return 0; }
    /// The tone sounding now ends `ticks` ticks after the last delivered one:
    /// a ticker that does not deliver every tick delivers by then.
    virtual void changeIn(std::uint32_t ticks) { (void)ticks; }
    /// The keying has changed its scheduling: a ticker with a thread of its
    /// own follows the calling thread's.
    virtual void followCallerPriority() {}
};

class ToneDriver {
public:
    ToneDriver();
    ~ToneDriver();

    /// soundTone(frequency, duration in clock ticks).
    void soundTone(std::int16_t frequency, Ext duration, const Site& site = Site::current());
    /// One timer interrupt while playing (called by the ticker, from any
    /// thread). Never throws: a port the tick cannot write silences the tone
    /// and is raised by the program's next soundTone or waitUntilSilent.
    void fastTick() noexcept;
    /// Counts the ticks the ticker says are due (from any thread). Never
    /// throws, like fastTick.
    void catchUp() noexcept;
    /// The keying thread has taken its scheduling: a tick thread takes it too.
    void followCallerPriority();
    /// The stop sequence for the program's exit path; never throws. A port
    /// refused here is skipped so the rest of the sequence and of the exit
    /// clean-up still runs (the program is ending anyway).
    void stop() noexcept;
    /// Before the process stops (a stop signal): remembers the tone sounding
    /// now (what is left of it) and the queued ones, then runs the stop
    /// sequence. Never throws.
    void suspend() noexcept;
    /// After the stop: starts what suspend() remembered again, from where it
    /// was cut. Nothing when no tone was sounding.
    void resume(const Site& site = Site::current());
    /// Blocks until no tone is playing (the console bell waits for this).
    void waitUntilSilent(const Site& site = Site::current());
    /// Blocks while a started tone waits for channel 2 to take its count (at
    /// most one fast tick): a key that goes down after it finds the
    /// reference sounding. Returns at once when no tone plays.
    void waitUntilSounding(const Site& site = Site::current());

    // Each counts the ticks due first.
    bool playing();
    std::uint16_t remainingTicks();
    std::uint16_t pendingTones();
    /// Fast ticks passed on to the system timer handler (every 32nd); the host
    /// kernel keeps the real clock, so here they are only counted.
    std::uint32_t systemTimerCalls();

    /// Called by the program thread at every fast tick it waits for (in
    /// soundTone and waitUntilSilent); may throw to end the wait. The
    /// programs check for signals here, since a wait can last 112 s.
    void setWaitCheck(std::function<void()> check);

    /// Replaces the tick source (tests install a ManualTicker). Must not be
    /// called with the driver lock held.
    void setTicker(std::unique_ptr<FastTicker> ticker);

private:
    void startSequence(const Site& site);
    void stopSequenceLocked(bool atExit, const Site& site);
    void waitForTick(const Site& site);
    void raiseTickFault(const Site& site);
    /// One tick; `acknowledge` writes the EOI the tick owes the interrupt controller.
    void tickLocked(bool acknowledge) noexcept;
    /// `n` ticks counted at once (the clock's ticker).
    void advanceLocked(std::uint64_t n) noexcept;
    void catchUpLocked() noexcept;
    void countChainLocked(std::uint64_t n);
    void tellTickerLocked();

    mutable std::recursive_mutex lock_;  // stands for "interrupts disabled"
    bool playing_ = false;
    std::uint16_t remainingTicks_ = 0;
    std::deque<QueuedTone> queue_;
    std::uint16_t divisor_ = 0;  // of the tone sounding now
    std::deque<QueuedTone> suspended_;
    std::uint8_t chainCounter_ = 0;
    std::uint32_t systemTimerCalls_ = 0;
    std::unique_ptr<FastTicker> ticker_;
    std::function<void()> waitCheck_;
    // A port error inside the fast tick, kept for the program thread.
    bool tickFaulted_ = false;
    RunTimeError tickError_ = RunTimeError::DeviceFault;
    std::string tickDetail_;
};

/// A tick source for tests: simulated time advances only when the program
/// waits (each waitForTick is one fast tick) or when the test calls tick().
class ManualTicker : public FastTicker {
public:
    explicit ManualTicker(ToneDriver& driver) : driver_(driver) {}
    void start() override;
    void stop() override;
    void waitForTick(std::uint32_t) override { tick(1); }

    /// Lets `n` fast-tick periods pass; the driver sees them while started.
    void tick(std::uint32_t n = 1);
    bool running() const { return running_; }
    /// Fast-tick periods passed so far, started or not.
    std::uint64_t elapsed() const { return elapsed_; }
    int starts() const { return starts_; }
    int stops() const { return stops_; }

private:
    ToneDriver& driver_;
    bool running_ = false;
    std::uint64_t elapsed_ = 0;
    int starts_ = 0;
    int stops_ = 0;
};

/// The process's tone driver.
ToneDriver& toneDriver();

/// soundTone of the process's tone driver.
void soundTone(std::int16_t frequency, Ext duration, const Site& site = Site::current());

/// The lowest tone soundTone sounds, in Hz; 0 is silence, the highest is 32767.
constexpr std::int16_t kLowestToneHz = 37;
/// Raises what soundTone would raise for `frequency` ("Illegal function call"
/// for 1 to 36 Hz and below 0), without sounding anything.
void checkToneFrequency(std::int16_t frequency, const Site& site = Site::current());

}  // namespace lf
