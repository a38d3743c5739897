#include "tune/tune.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>  // input.h uses std::unique_ptr
#include <thread>

#include "services/console/print.h"
#include "services/console/keyboard.h"
#include "services/console/prompt_input.h"
#include "services/ground/numeric.h"
#include "services/device/pll.h"
#include "services/device/ports.h"
#include "services/device/tone.h"
#include "services/ground/program_end.h"

namespace lf::tune {

namespace {

constexpr float kSearchStartError = 200;                // Hz; nothing worse is ever taken
constexpr float kErrorMargin = 0.001f;                  // Hz a candidate must beat the best by
constexpr float kLastToneStep = 2;                      // tones floor-1, floor, floor+1
constexpr float kStep = 1;
constexpr float kTenths = 10;
constexpr float kHalf = 0.5f;
// From 2^24 on, adding 1 to a single gives the same single again: the
// counted ratio loop would never advance.
constexpr float kLargestCountableRatio = 16777216.0f;
constexpr float kCheckOnly = 1;
constexpr float kFullRun = 0;
constexpr float kToneDuration = 20;                     // clock ticks, about 1.13 s
constexpr std::uint16_t kLowByteMask = 0x00FF;          // only the data lines D0-D7 exist
constexpr auto kCheckOnlyPollInterval = std::chrono::milliseconds(10);

void printLine(const char* text) { printItem(text, PrintSeparator::end); }
void emptyLine() { printItem("", PrintSeparator::end); }

// The ratio question refuses ratios the search loop cannot count through,
// in the same words and layout as promptInput refuses a value out of range.
float askHardwareRatio() {
    for (;;) {
        float typed = 0;
        promptInput("Enter the division ratio used in your hardware ", PromptMode::PlainNewLine, {typed});
        if (compareValues(std::fabs(Ext(typed)), kLargestCountableRatio) < 0) return typed;
        emptyLine();
        printLine("Overflow");
        printLine("Redo from start");
    }
}

}  // namespace

void askConfiguration(TuneState& state) {
    clearScreen();
    // The ratio goes nowhere on a serial port: say so before it is asked
    // for, on the opening blank line so the dialog keeps its rows.
    if (const std::string notice = portNotice(); !notice.empty()) {
        printItem(notice, PrintSeparator::end);
    } else {
        emptyLine();
    }
    printLine("What synthesizer configuration are you using?");
    emptyLine();
    printLine("  1 = Division ratio controlled by computer ");
    printLine("  2 = Division ratio set manually ");
    emptyLine();
    promptInput("Enter the number corresponding to your choice  ", PromptMode::PlainSameLine, {state.configChoice});
    emptyLine();
    emptyLine();
    printLine("You can check available frequencies without generating a speaker tone");
    emptyLine();
    promptInput("Enter R to run the full program or C to just check frequencies  ", PromptMode::PlainSameLine,
                {state.runChoice});
    const bool fullRun = compareText(state.runChoice, "R") == 0 || compareText(state.runChoice, "r") == 0;
    state.checkOnly = fullRun ? kFullRun : kCheckOnly;
    if (compareText(state.configChoice, "2") == 0) {
        emptyLine();
        emptyLine();
        state.hardwareRatio = askHardwareRatio();
        state.ratioLow = state.hardwareRatio;
        state.ratioHigh = state.hardwareRatio;
    } else {
        state.ratioLow = pll::kProgrammableRatioLow;
        state.ratioHigh = pll::kProgrammableRatioHigh;
    }
}

// A frequency whose tones lie below the lowest the timer sounds (0 Hz, an
// empty answer, anything negative) would show results no hardware makes:
// it is asked again, with the lowest frequency on the question's empty row.
void askFrequency(TuneState& state) {
    for (bool refused = false;; refused = true) {
        clearScreen();
        if (refused) {
            printItem("Frequency must be at least", PrintSeparator::none);
            printItem(pll::lowestFrequencyHz(state.ratioHigh), PrintSeparator::none);
            printLine("Hz (the timer makes no tone below 37 Hz)");
        } else {
            emptyLine();
        }
        promptInput("Enter the desired frequency in Hz  ", PromptMode::PlainNewLine, {state.desiredHz});
        if (!pll::toneBelowLowest(state.desiredHz, state.ratioHigh)) return;
    }
}

void tuneSearch(TuneState& state) {
    state.bestError = kSearchStartError;
    const float ratioLimit = state.ratioHigh;
    float candidateRatio = state.ratioLow;
    while (compareValues(candidateRatio, ratioLimit) <= 0) {
        // A ratio of 0 (typed in configuration 2) gives no candidate rather
        // than a division by zero.
        if (compareValues(candidateRatio, 0) != 0) {
            for (float toneStep = 0; compareValues(toneStep, kLastToneStep) <= 0;
                 toneStep = toSingle(Ext(toneStep) + kStep)) {
                const float candidateTone =
                    toSingle(floorOf(divide(state.desiredHz, candidateRatio)) - kStep + toneStep);
                // Tone 0 (a low desired frequency) has no timer divisor; a tone
                // above the timer clock has divisor 0. Neither is a candidate.
                if (compareValues(candidateTone, 0) == 0) continue;
                const float timerDivisor = toSingle(floorOf(divide(state.timerClockHz, candidateTone)));
                if (compareValues(timerDivisor, 0) == 0) continue;
                const float candidateHz = toSingle(divide(Ext(state.timerClockHz) * candidateRatio, timerDivisor));
                const float candidateError = toSingle(std::fabs(Ext(candidateHz) - state.desiredHz));
                if (compareValues(Ext(candidateError) + kErrorMargin, state.bestError) <= 0) {
                    state.bestError = candidateError;
                    state.actualHz = candidateHz;
                    state.divisionRatio = candidateRatio;
                    state.soundHz = candidateTone;
                    state.actualSoundHz = toSingle(divide(state.timerClockHz, timerDivisor));
                }
            }
        }
        const float nextRatio = toSingle(Ext(candidateRatio) + kStep);
        if (compareValues(nextRatio, candidateRatio) == 0) break;  // the counter can no longer advance
        candidateRatio = nextRatio;
    }
    state.actualHz = toSingle(divide(floorOf(Ext(state.actualHz) * kTenths + kHalf), kTenths));
}

void showTuneResult(const TuneState& state) {
    clearScreen();
    printItem("Desired Frequency =", PrintSeparator::none);
    printItem(state.desiredHz, PrintSeparator::zone);
    printItem(" Actual frequency =", PrintSeparator::none);
    printItem(state.actualHz, PrintSeparator::end);
    printItem("Divisor = ", PrintSeparator::none);
    printItem(state.divisionRatio, PrintSeparator::zone);
    printItem(" Sound =", PrintSeparator::none);
    printItem(state.soundHz, PrintSeparator::none);
    printItem("", PrintSeparator::zone);
    printItem("Actual sound =", PrintSeparator::none);
    printItem(state.actualSoundHz, PrintSeparator::end);
    emptyLine();
    printLine("Press any key to change frequency");
}

void holdUntilKey(TuneState& state) {
    const bool fullRun = compareValues(state.checkOnly, kCheckOnly) != 0;
    if (fullRun) {
        // The byte's expression is converted before the address.
        const std::int16_t ratio = roundToInteger(state.divisionRatio);
        const std::uint16_t address = roundToWord(state.dataPort);
        portWrite(address, static_cast<std::uint8_t>(static_cast<std::uint16_t>(ratio) & kLowByteMask));
    }
    for (;;) {
        if (fullRun) {
            // soundTone waits until the sounding tone is nearly over, which
            // paces this loop at one pass per tone.
            soundTone(roundToInteger(state.soundHz), kToneDuration);
        }
        state.keyText = pollKey();
        if (!state.keyText.empty()) return;
        checkTermination();
        if (!fullRun) std::this_thread::sleep_for(kCheckOnlyPollInterval);
    }
}

void tuneCycleOnce(TuneState& state) {
    askFrequency(state);
    printLine("Searching for best match");
    tuneSearch(state);
    showTuneResult(state);
    holdUntilKey(state);
}

void tuneCycle(TuneState& state) {
    for (;;) tuneCycleOnce(state);
}

void runTune(TuneState& state) {
    const TuneState defaults;
    state.dataPort = defaults.dataPort;
    state.timerClockHz = defaults.timerClockHz;
    askConfiguration(state);
    tuneCycle(state);
}

}  // namespace lf::tune
