// Synthesizer search, ratio output and the reference tone.
#include <cmath>
#include <cstdint>

#include "beacon/beacon.h"
#include "services/device/clock.h"
#include "services/ground/numeric.h"
#include "services/device/ports.h"
#include "services/device/tone.h"

namespace lf::beacon {

namespace {

// The search's timer clock constant. The tone generator divides 1193180 Hz,
// so for a few tones its divisor is one less than the search's.
constexpr double kSearchClockHz = 1193182.667;
constexpr float kWorstAcceptedErrorHz = 100;  // no candidate farther off is taken
constexpr float kBetterByHz = 0.001f;         // a later candidate must beat the best by this
constexpr int kTonesPerRatio = 3;             // floor(desired / n) - 1 + k, k = 0, 1, 2
constexpr Ext kToneStartTicks = 2000;         // clock ticks: sounds 65535 fast ticks, 112.49 s
constexpr Ext kToneStop = 0;

void writeRatio(const BeaconState& state) {
    // The ratio byte is converted before the port address.
    const std::int16_t ratio = roundToInteger(state.divisionRatio);
    const std::uint16_t dataPort = roundToWord(state.dataPort);
    portWrite(dataPort, static_cast<std::uint8_t>(ratio));
}

void startTone(const BeaconState& state) { soundTone(roundToInteger(state.soundHz), kToneStartTicks); }

// Stops the tone at once, then starts it anew for its full length.
void restartTone(BeaconState& state) {
    soundTone(roundToInteger(state.soundHz), kToneStop);
    startTone(state);
    state.toneStartTime = timerSeconds();
}

}  // namespace

void findRatioAndTone(BeaconState& state) {
    const Ext clockHz = kSearchClockHz;
    float best = kWorstAcceptedErrorHz;
    const float lastRatio = state.ratioHigh;
    for (float n = state.ratioLow; n <= lastRatio;) {
        // A ratio of 0 (typed for fixed hardware) makes no frequency at all,
        // and no tone can be derived from it: it offers no candidate.
        for (int k = 0; k < kTonesPerRatio && compareValues(n, 0) != 0; ++k) {
            const float tone = toSingle(floorOf(divide(state.desiredHz, n)) - 1 + k);
            // A zero tone or divisor has no frequency to offer; skip it rather
            // than end the program on a division by zero.
            if (compareValues(tone, 0) == 0) continue;
            const float divisor = toSingle(floorOf(divide(clockHz, tone)));
            if (compareValues(divisor, 0) == 0) continue;
            const float f = toSingle(divide(n, divisor) * clockHz);
            const float err = toSingle(std::fabs(Ext(f) - state.desiredHz));
            if (compareValues(Ext(err) + kBetterByHz, best) <= 0) {
                best = err;
                state.actualHz = f;
                state.divisionRatio = n;
                state.soundHz = tone;
            }
        }
        // Beyond 2^24 the single-precision counter no longer advances.
        const float next = toSingle(Ext(n) + 1);
        if (compareValues(next, n) == 0) break;
        n = next;
    }
    // To the nearest 0.1 Hz.
    state.actualHz = toSingle(divide(floorOf(Ext(state.actualHz) * 10 + 0.5), 10));
}

void synthSearch(BeaconState& state) {
    findRatioAndTone(state);
    writeRatio(state);
    restartTone(state);
    updateKeyingShift(state);
}

void writeRatioAndStartTone(const BeaconState& state) {
    writeRatio(state);
    startTone(state);
}

void refreshTone(BeaconState& state) {
    restartTone(state);
    state.toneRefreshTime = state.toneStartTime;
}

}  // namespace lf::beacon
