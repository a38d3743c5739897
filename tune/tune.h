// The frequency-setting utility: one state record and the routines over it.
#pragma once

#include "services/device/ports.h"
#include "services/ground/text.h"

namespace lf::tune {

/// Its member initialisers are the defaults runTune starts from.
struct TuneState {
    float dataPort = port::kLpt1Data;
    float timerClockHz = 1193182.625f;  // the search's model of the timer input clock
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
