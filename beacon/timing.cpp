// Busy-wait delay calibration, element timing and the keying elements.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#include "beacon/beacon.h"
#include "services/console/console.h"
#include "services/device/clock.h"
#include "services/device/numeric.h"
#include "services/device/ports.h"
#include "services/runtime/program.h"

namespace lf::beacon {

namespace {

constexpr int kOuterPasses = 100;           // outer passes of one delayUnits
constexpr float kCalibrationPasses = 1000;  // inner passes per calibration step
constexpr Ext kCalibrationSeconds = 1;      // calibrate until more than this has passed
constexpr int kLookupRuns = 10;             // codeIndexOf calls timed by the calibration
// A single-precision counter stops advancing at 2^24 (2^24 + 1 rounds back
// down), so a longer count runs as several loops of at most this many passes.
constexpr float kMaxPassesPerLoop = 8388608;  // 2^23
// Speed tracking: only delays long enough for the clock to time them well
// count, and the timing follows the median only once it has moved this much.
constexpr double kTrackedMinimumPasses = 100000;
constexpr double kTrackedTolerance = 0.002;

std::function<void(float)> gDelayObserver;

// The empty counted loop: a single-precision counter from 1 to `limit` in
// steps of 1, the limit taken once. Both the calibration and delayUnits run
// this very routine, so a pass costs the same in both. The asm keeps the
// counter in a register the compiler must treat as changed, so the loop can
// be neither removed nor shortened. Its three multiplications by one make a
// pass cost several times more than the bare counter would, so the clock
// reading the calibration makes between runs of 1000 passes weighs under
// one per cent (the speed comes out right). No spin-wait hint: under a
// hypervisor a pause loop makes the virtual CPU give up its time slice.
constexpr float kOne = 1.0f;

[[gnu::noinline]] void countedLoop(float limit) {
    for (float counter = 1; counter <= limit; counter += 1) {
        asm volatile("mulss %1, %0\n\tmulss %1, %0\n\tmulss %1, %0" : "+x"(counter) : "x"(kOne));
    }
}

// One element's wait, timed on the monotonic clock for the speed tracking.
void timedDelay(BeaconState& state, float n) {
    const auto start = clock().monotonic();
    const unsigned stops = stopCount();
    delayUnits(n);
    const std::chrono::duration<double> taken = clock().monotonic() - start;
    if (stopCount() == stops) trackLoopSpeed(state, n, taken.count());
}

void writeKey(const BeaconState& state, std::int16_t value) {
    // Only the low byte of the 16-bit key value goes to the control register.
    portWrite(roundToWord(state.controlPort), static_cast<std::uint8_t>(value));
}

}  // namespace

void delayPasses(float n) {
    if (n <= kMaxPassesPerLoop) {
        countedLoop(n);
        return;
    }
    Ext remaining = floorOf(n);
    while (remaining > kMaxPassesPerLoop) {
        countedLoop(kMaxPassesPerLoop);
        remaining -= kMaxPassesPerLoop;
    }
    countedLoop(static_cast<float>(remaining));  // at most 2^23: exact
}

void setDelayObserverForTest(std::function<void(float)> observer) { gDelayObserver = std::move(observer); }

void delayUnits(float n) {
    if (gDelayObserver) gDelayObserver(n);
    const unsigned stops = stopCount();
    for (int pass = 0; pass < kOuterPasses; ++pass) {
        // Lets a terminating signal end even a very long delay, and a stop
        // signal lift the key in the middle of a mark; after the stop the
        // rest of this element is dropped and sending goes on with the next.
        checkTermination();
        if (stopCount() != stops) return;
        delayPasses(n);
    }
}

void calibrateDelay(BeaconState& state) {
    const float t0 = timerSeconds();
    float count = 1;
    printItem("calibrating loop timing", PrintSeparator::end);
    for (;;) {
        delayPasses(kCalibrationPasses);
        // Elapsed time counts a midnight in between, so the calibration ends.
        if (elapsedSeconds(t0, timerSeconds()) > kCalibrationSeconds) break;
        count = toSingle(Ext(count) + 1);
    }
    state.timing.loopSeconds = toSingle(divide(elapsedSeconds(t0, timerSeconds()), count));

    const float t1 = timerSeconds();
    // The sink keeps the timed lookups from being optimised away.
    volatile std::int16_t sink = 0;
    for (int run = 0; run < kLookupRuns; ++run) sink = codeIndexOf(state.sender.current);
    (void)sink;
    state.timing.lookupSeconds = toSingle(divide(elapsedSeconds(t1, timerSeconds()), kLookupRuns));
}

void computeTiming(BeaconState& state) {
    ElementTiming& t = state.timing;
    t.dotLoops = toSingle(floorOf(divide(12, Ext(state.wpm) * t.loopSeconds)));
    // The gap after a character gives back the time its lookup takes.
    t.charGapLoops = toSingle(Ext(2) * t.dotLoops - floorOf(divide(Ext(1000) * t.lookupSeconds, t.loopSeconds)));
    t.wordGapLoops = toSingle(Ext(2) * t.dotLoops + t.charGapLoops);
}

void elementDot(BeaconState& state) {
    writeKey(state, state.keyDownValue);
    timedDelay(state, state.timing.dotLoops);
    gapAfterElement(state);
}

void elementDash(BeaconState& state) {
    writeKey(state, state.keyDownValue);
    timedDelay(state, toSingle(Ext(3) * state.timing.dotLoops));
    gapAfterElement(state);
}

void gapAfterElement(BeaconState& state) {
    writeKey(state, state.keyUpValue);
    timedDelay(state, state.timing.dotLoops);
}

void gapInCode(BeaconState& state) {
    writeKey(state, state.keyUpValue);
    timedDelay(state, toSingle(Ext(2) * state.timing.dotLoops));
}

void gapAfterChar(BeaconState& state) {
    writeKey(state, state.keyUpValue);
    timedDelay(state, state.timing.charGapLoops);
}

void gapWord(BeaconState& state) {
    writeKey(state, state.keyUpValue);
    timedDelay(state, state.timing.wordGapLoops);
}

void trackLoopSpeed(BeaconState& state, float n, double seconds) {
    ElementTiming& t = state.timing;
    const double passes = static_cast<double>(n) * kOuterPasses;
    if (passes < kTrackedMinimumPasses || seconds <= 0) return;
    t.observedLoopSeconds[static_cast<std::size_t>(t.observedNext)] = static_cast<float>(seconds / passes * 1000);
    t.observedNext = (t.observedNext + 1) % static_cast<int>(t.observedLoopSeconds.size());
    if (t.observedCount < static_cast<int>(t.observedLoopSeconds.size())) ++t.observedCount;
    if (t.observedCount < static_cast<int>(t.observedLoopSeconds.size())) return;
    // The median shrugs off a delay that was preempted or cut short.
    std::array<float, 15> sorted = t.observedLoopSeconds;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const float median = sorted[sorted.size() / 2];
    if (std::fabs(Ext(median) - t.loopSeconds) <= kTrackedTolerance * t.loopSeconds) return;
    t.loopSeconds = median;
    computeTiming(state);
}

void keyUp(const BeaconState& state) noexcept { keyUp(state.controlPort, state.keyUpValue); }

void keyUp(float controlPort, std::int16_t keyUpValue) noexcept {
    // Runs at every end, from any thread: a port or value that cannot be
    // written leaves nothing more to do, and the end must go on.
    try {
        portWrite(roundToWord(controlPort), static_cast<std::uint8_t>(keyUpValue));
    } catch (...) {
    }
}

}  // namespace lf::beacon
