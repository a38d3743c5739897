// The frequency-setting utility: one state record and the routines over it.
#pragma once

#include "services/ground/text.h"

namespace lf::tune {

struct TuneState {
    float dataPort = 888;
    float timerClockHz = 1193182.625f;
    Text configChoice;
    Text runChoice;
    float checkOnly = 0;
    float hardwareRatio = 0;
    float ratioLow = 0;
    float ratioHigh = 0;
    float desiredHz = 0;
    float bestError = 0;
    float divisionRatio = 0;
    float soundHz = 0;
    float actualHz = 0;
    float actualSoundHz = 0;
    Text keyText;
};

void askConfiguration(TuneState& state);
void askFrequency(TuneState& state);
void tuneSearch(TuneState& state);
void showTuneResult(const TuneState& state);
void holdUntilKey(TuneState& state);
/// One pass of the frequency cycle.
void tuneCycleOnce(TuneState& state);
/// Repeats the frequency cycle without end.
[[noreturn]] void tuneCycle(TuneState& state);
/// The whole program.
void runTune(TuneState& state);

}  // namespace lf::tune
