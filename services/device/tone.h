// The tone generator: timer channel 2 driven by a fast tick of 582.607 Hz that
// counts each tone's length, with a queue of at most two pending tones.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "services/device/numeric.h"

namespace lf {

constexpr double kFastTickHz = 1193180.0 / 2048.0;  // 582.607 Hz
constexpr std::uint32_t kTimerInputHz = 1193180;

struct QueuedTone {
    std::uint16_t ticks = 0;    // length in fast ticks
    std::uint16_t divisor = 0;  // channel 2 count
};

/// Source of fast ticks. The real one runs a thread paced by the monotonic
/// clock; the manual one (tests) ticks only when told, and lets a waiting
/// soundTone advance time itself.
class FastTicker {
public:
    virtual ~FastTicker() = default;
    virtual void start() = 0;  // the fast tick is installed
    virtual void stop() = 0;   // the system timer handler is back
    /// Called by the program thread while it busy-waits on the driver:
    /// returns after at least one more tick may have happened.
    virtual void waitForTick() = 0;
};

class ToneDriver {
public:
    ToneDriver();
    ~ToneDriver();

    /// soundTone(frequency, duration in clock ticks).
    void soundTone(std::int16_t frequency, Ext duration, const Site& site = Site::current());
    /// One timer interrupt while playing (called by the ticker).
    void fastTick();
    /// The stop sequence; also at every program end. Never throws.
    void stop() noexcept;
    /// Blocks until no tone is playing (the console bell waits for this).
    void waitUntilSilent();

    bool playing() const;
    std::uint16_t remainingTicks() const;
    std::uint16_t pendingTones() const;

    void setTicker(std::unique_ptr<FastTicker> ticker);

private:
    void startSequence();
    void stopSequenceLocked() noexcept;

    mutable std::recursive_mutex lock_;  // stands for "interrupts disabled"
    bool playing_ = false;
    std::uint16_t remainingTicks_ = 0;
    std::deque<QueuedTone> queue_;
    std::uint8_t chainCounter_ = 0;
    std::unique_ptr<FastTicker> ticker_;
};

/// The process's tone driver.
ToneDriver& toneDriver();

/// soundTone of the process's tone driver.
void soundTone(std::int16_t frequency, Ext duration, const Site& site = Site::current());

}  // namespace lf
