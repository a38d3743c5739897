// Delay calibration, element timing and the keying elements.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#include "beacon/beacon.h"
#include "services/console/print.h"
#include "services/device/clock.h"
#include "services/ground/numeric.h"
#include "services/device/guardian.h"
#include "services/device/ports.h"
#include "services/device/realtime.h"
#include "services/device/spin_window.h"
#include "services/device/tone.h"
#include "services/device/tone_shift.h"
#include "services/ground/program_end.h"
#include "services/runtime/signal_watcher.h"
#include "services/runtime/watchdog.h"

namespace lf::beacon {

namespace {

constexpr int kOuterPasses = 100;           // loop passes per count of a delay
constexpr float kCalibrationPasses = 1000;  // inner passes per calibration step
constexpr Ext kCalibrationSeconds = 1;      // calibrate until more than this has passed
constexpr int kLookupRuns = 10;             // codeIndexOf calls timed by the calibration
constexpr Ext kNanosPerSecond = 1e9;
// No delay is longer than this (a count far beyond any speed); keeps the
// nanosecond arithmetic in range.
constexpr Ext kLongestDelaySeconds = 1e6;

// A wait sleeps on the clock until a stretch before its deadline and spins
// the rest, which ends within a clock reading of the deadline. Under the
// real-time policy a wake-up is late by tens of microseconds even with every
// core busy; without it, by up to a millisecond or so under load. Under the
// policy the stretch follows how late the wake-ups come (SpinWindow), from
// the longest down to the shortest: less CPU, and less time in which a
// hypervisor that takes the CPU away can hit the end of an element. Without
// it the stretch stays at its longest: shorter fixed ones lost elements by
// milliseconds on a busy machine, and no measurement on a quiet one has yet
// shown a following one keeps them.
constexpr std::chrono::nanoseconds kSpinStretchRealTime = std::chrono::microseconds(300);
constexpr std::chrono::nanoseconds kSpinStretch = std::chrono::microseconds(1500);
constexpr std::chrono::nanoseconds kShortestSpin = std::chrono::microseconds(50);
// The sleep is cut into pieces of at most this length. A signal ends a piece
// at once (the signal watcher interrupts the sleeps), so a terminating signal
// ends even a QRSS element of a minute at once; the pieces only bound how
// long the warnings the termination check shows can wait. Each wake-up costs
// the CPU tens of microseconds on a virtual machine: a few a second at most.
constexpr std::chrono::nanoseconds kSleepSlice = std::chrono::milliseconds(250);

std::function<void(float)> gDelayObserver;

// A wait checks a reload asked for only with at least this much of it left:
// reading two small files takes well under a millisecond.
constexpr std::chrono::nanoseconds kReloadCheckRoom = std::chrono::milliseconds(250);
void (*gWaitReloadCheck)() = nullptr;

// The counted loop the calibration times: a single-precision counter
// from 1 to `limit` in steps of 1. The asm keeps the counter in a register
// the compiler must treat as changed, so the loop can be neither removed nor
// shortened.
constexpr float kOne = 1.0f;

[[gnu::noinline]] void countedLoop(float limit) {
    for (float counter = 1; counter <= limit; counter += 1) {
        asm volatile("mulss %1, %0\n\tmulss %1, %0\n\tmulss %1, %0" : "+x"(counter) : "x"(kOne));
    }
}

// Whether the last key byte left the key down. A key that goes down from up
// waits for the reference first; one that stays down (FSK) never does.
std::atomic<bool> gKeyDown{false};

// Before an element's clock starts: a key about to go down finds the
// reference sounding, even just after the tone was started (its count is
// loaded at the next fast tick).
void awaitReference(const BeaconState& state, std::int16_t value) {
    if (value != state.keyUpValue && !gKeyDown.load()) toneDriver().waitUntilSounding();
}

// Writes a key byte and waits n counts from the moment of the write: the
// write itself (a device call, the trace) is part of the element, not added
// to it.
void keyAndWait(const BeaconState& state, std::int16_t value, float n) {
    awaitReference(state, value);
    const auto start = clock().monotonic();
    writeKey(state, value);
    delayUnitsFrom(state, start, n);
}

// An element of the shifting modes: the tone moves at the element's start,
// the moment the key byte is counted from, so the frequency edge and the
// key edge fall together.
void shiftKeyAndWait(const BeaconState& state, double toneShiftHz, std::int16_t value, float n) {
    awaitReference(state, value);
    const auto start = clock().monotonic();
    shiftTone(toneShiftHz, start);
    writeKey(state, value);
    delayUnitsFrom(state, start, n);
}

// A gap: FSK keeps the carrier on at the base frequency; DFCW lifts the key
// as on-off keying does.
void gap(const BeaconState& state, float n) {
    if (state.keying.mode == KeyingMode::Fsk) {
        shiftKeyAndWait(state, 0, state.keyDownValue, n);
    } else {
        keyAndWait(state, state.keyUpValue, n);
    }
}

}  // namespace

void writeKey(const BeaconState& state, std::int16_t value) {
    const std::uint16_t port = roundToWord(state.controlPort);
    // The guardian knows how to lift this key before it can go down.
    guardKeyUp(port, static_cast<std::uint8_t>(state.keyUpValue));
    // Only the low byte of the 16-bit key value goes to the control register.
    portWrite(port, static_cast<std::uint8_t>(value));
    gKeyDown.store(value != state.keyUpValue);
}

std::chrono::nanoseconds delayDuration(const ElementTiming& timing, float n) {
    // A count below 1 runs no inner passes: no delay.
    if (!(Ext(n) >= 1)) return std::chrono::nanoseconds::zero();
    const Ext seconds = std::min(floorOf(n) * kOuterPasses * (Ext(timing.loopSeconds) / 1000), kLongestDelaySeconds);
    if (!(seconds > 0)) return std::chrono::nanoseconds::zero();
    return std::chrono::nanoseconds(std::llround(seconds * kNanosPerSecond));
}

void setWaitReloadCheck(void (*check)()) { gWaitReloadCheck = check; }

void waitUntil(std::chrono::nanoseconds deadline) {
    Clock& c = clock();
    // One per policy: the keying thread's wake-ups, the only ones timed.
    static SpinWindow realTimeWindow(kShortestSpin, kSpinStretchRealTime);
    static SpinWindow normalWindow(kSpinStretch, kSpinStretch);
    SpinWindow& window = realTimeGranted() ? realTimeWindow : normalWindow;
    const unsigned stops = stopCount();
    for (;;) {
        // A terminating signal ends even a very long wait. A stop signal
        // lifted the key mid-element: after the stop the rest of the element
        // is dropped and sending goes on with the next.
        checkTermination();
        noteProgress();
        if (stopCount() != stops) return;
        auto now = c.monotonic();
        if (now >= deadline) return;
        // A reload asked for is checked here when the element leaves ample
        // room, so its verdict comes within seconds even in QRSS.
        if (gWaitReloadCheck != nullptr && deadline - now > kReloadCheckRoom) {
            gWaitReloadCheck();
            now = c.monotonic();
            if (now >= deadline) return;
        }
        const auto spin = window.window();
        if (deadline - now <= spin) break;
        const auto wake = std::min(deadline - spin, now + kSleepSlice);
        c.sleepUntil(wake);
        window.observe(c.monotonic() - wake);
    }
    // The deadline is measured from the start, so time lost to a preemption
    // anywhere in the wait is not added to it.
    while (c.monotonic() < deadline) {
    }
}

void setDelayObserverForTest(std::function<void(float)> observer) { gDelayObserver = std::move(observer); }

void delayUnits(const BeaconState& state, float n) { delayUnitsFrom(state, clock().monotonic(), n); }

void delayUnitsFrom(const BeaconState& state, std::chrono::nanoseconds start, float n) {
    if (gDelayObserver) gDelayObserver(n);
    waitUntil(start + delayDuration(state.timing, n));
}

void calibrateDelay(BeaconState& state) {
    const float t0 = timerSeconds();
    float count = 1;
    printItem("calibrating loop timing", PrintSeparator::end);
    for (;;) {
        countedLoop(kCalibrationPasses);
        // Elapsed time counts a midnight in between, so the calibration ends.
        if (elapsedSeconds(t0, timerSeconds()) > kCalibrationSeconds) break;
        count = toSingle(Ext(count) + 1);
    }
    state.timing.loopSeconds = toSingle(divide(elapsedSeconds(t0, timerSeconds()), count));

    // The lookups take well under a microsecond: the time of day's
    // hundredths would see nothing, or a whole step of it, so they are timed
    // on the monotonic clock.
    const auto t1 = clock().monotonic();
    // The sink keeps the timed lookups from being optimised away.
    volatile std::int16_t sink = 0;
    for (int run = 0; run < kLookupRuns; ++run) sink = codeIndexOf(state.sender.current);
    (void)sink;
    const std::chrono::duration<Ext> lookups = clock().monotonic() - t1;
    state.timing.lookupSeconds = toSingle(divide(lookups.count(), kLookupRuns));
}

void computeTiming(BeaconState& state) {
    ElementTiming& t = state.timing;
    t.dotLoops = toSingle(floorOf(divide(12, Ext(state.wpm) * t.loopSeconds)));
    // The gap after a character gives back the time its lookup takes. A count
    // is 100 loop passes, loopSeconds / 10 seconds.
    t.charGapLoops = toSingle(Ext(2) * t.dotLoops - floorOf(divide(Ext(10) * t.lookupSeconds, t.loopSeconds)));
    t.wordGapLoops = toSingle(Ext(2) * t.dotLoops + t.charGapLoops);
}

void elementDot(BeaconState& state) {
    switch (state.keying.mode) {
        case KeyingMode::OnOff:
        case KeyingMode::Wspr:  // the Morse between transmissions
            keyAndWait(state, state.keyDownValue, state.timing.dotLoops);
            break;
        case KeyingMode::Fsk:
            shiftKeyAndWait(state, state.keying.toneShiftHz, state.keyDownValue, state.timing.dotLoops);
            break;
        case KeyingMode::Dfcw:  // a dot on the base frequency
            shiftKeyAndWait(state, 0, state.keyDownValue, state.timing.dotLoops);
            break;
    }
    gapAfterElement(state);
}

void elementDash(BeaconState& state) {
    switch (state.keying.mode) {
        case KeyingMode::OnOff:
        case KeyingMode::Wspr:
            keyAndWait(state, state.keyDownValue, toSingle(Ext(3) * state.timing.dotLoops));
            break;
        case KeyingMode::Fsk:
            shiftKeyAndWait(state, state.keying.toneShiftHz, state.keyDownValue,
                            toSingle(Ext(3) * state.timing.dotLoops));
            break;
        case KeyingMode::Dfcw:  // one dot long, on the shifted frequency
            shiftKeyAndWait(state, state.keying.toneShiftHz, state.keyDownValue, state.timing.dotLoops);
            break;
    }
    gapAfterElement(state);
}

void gapAfterElement(BeaconState& state) { gap(state, state.timing.dotLoops); }

void gapInCode(BeaconState& state) { gap(state, toSingle(Ext(2) * state.timing.dotLoops)); }

void gapAfterChar(BeaconState& state) { gap(state, state.timing.charGapLoops); }

void gapWord(BeaconState& state) { gap(state, state.timing.wordGapLoops); }

void keyUp(const BeaconState& state) noexcept { keyUp(state.controlPort, state.keyUpValue); }

void keyUp(float controlPort, std::int16_t keyUpValue) noexcept {
    // Runs at every end, from any thread: a port or value that cannot be
    // written leaves nothing more to do, and the end must go on.
    gKeyDown.store(false);
    try {
        portWrite(roundToWord(controlPort), static_cast<std::uint8_t>(keyUpValue));
    } catch (...) {
    }
}

}  // namespace lf::beacon
