// The command poll, the settings dialogs and keyboard-send mode.
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

#include "beacon/beacon.h"
#include "beacon/dialog.h"
#include "services/console/print.h"
#include "services/console/keyboard.h"
#include "services/console/prompt_input.h"
#include "services/console/number_syntax.h"
#include "services/console/pc_keys.h"
#include "services/device/clock.h"
#include "services/ground/numeric.h"
#include "services/ground/program_end.h"
#include "services/device/tone.h"
#include "services/runtime/program.h"

namespace lf::beacon {

namespace {

constexpr float kBandLowHz = 160000;   // band limits, both exclusive
constexpr float kBandHighHz = 190000;

constexpr std::int16_t kLptKeyDown = 5;
constexpr std::int16_t kLptKeyUp = 0;
constexpr std::int16_t kPortHexDigits = 3;  // a typed register address is read from its first three characters

constexpr std::int16_t kEscapeCode = pc_key::kEsc;
// An idle keyboard-send loop rests this long between polls; the key is up
// and nothing is being timed, so the pause costs nothing but CPU time saved.
constexpr std::chrono::milliseconds kIdlePollPause{1};

// The keys that start a command; in the shifting modes the key goes up first.
constexpr const char* kCommandKeys = "CDFIKNPQRSW";

const Text kChoicePrompt = "Enter the number corresponding to your choice  ";

void setLptPort(BeaconState& state, float data, float control) {
    state.controlPort = control;
    state.dataPort = data;
    state.keyDownValue = kLptKeyDown;
    state.keyUpValue = kLptKeyUp;
}

// A register address typed in hexadecimal, e.g. "37A".
float hexAddress(const Text& typed) {
    return toSingle(numberValue(joinText("&H", leftPart(typed, kPortHexDigits))));
}

}  // namespace

CommandOutcome pollCommand(BeaconState& state) {
    const Text key = pollKey();
    // An extended key arrives as two characters and is never a command.
    if (textLength(key) != 1) return CommandOutcome::Continue;
    if (key[0] != '\0' && std::strchr(kCommandKeys, std::toupper(static_cast<unsigned char>(key[0]))) != nullptr) {
        restKeying(state);
    }
    switch (key[0]) {
        case 'C':
        case 'c':
            return speedDialog(state);
        case 'D':
        case 'd':
            return pllDialog(state);
        case 'Q':
        case 'q':
            return quitDialog(state);
        case 'N':
        case 'n':
            state.message = enterText(state);
            return CommandOutcome::RestartCycle;
        case 'R':
        case 'r':
            readMessageDialog(state);
            return CommandOutcome::RestartCycle;
        case 'K':
        case 'k':
            return runKeyboardSend(state);
        case 'W':
        case 'w':
            writeMessageDialog(state);
            return CommandOutcome::AbandonText;
        case 'P':
        case 'p':
            return portDialog(state);
        case 'F':
        case 'f':
            return frequencyDialog(state);
        case 'I':
        case 'i':
            state.identifier = enterText(state);
            return CommandOutcome::RestartCycle;
        case 'S':
        case 's':
            showConfiguration(state);
            saveDialog(state);
            return CommandOutcome::Continue;
        default:
            return CommandOutcome::Continue;
    }
}

CommandOutcome speedDialog(BeaconState& state) {
    // A speed of 0 would divide by zero in the timing, a negative or huge
    // one would key without any delay, a tiny one never: ask until the speed
    // is usable.
    float speed = 0;
    for (;;) {
        printLine("");
        promptInput("Enter code speed, WPM ", PromptMode::PlainNewLine, {speed});
        if (speedAccepted(speed)) break;
        printItem("The code speed must be " + speedRangeText(), PrintSeparator::end);
    }
    state.wpm = speed;
    computeTiming(state);
    return CommandOutcome::Continue;
}

CommandOutcome pllDialog(BeaconState& state) {
    for (;;) {
        clearScreen();
        printLine("");
        printLine("What phase-locked loop configuration are you using?");
        printLine("");
        printLine("  1 = Division ratio controlled by computer ");
        printLine("  2 = Division ratio set by external hardware ");
        printLine("");
        Text answer;
        promptInput(kChoicePrompt, PromptMode::PlainSameLine, {answer});
        if (answer == "1") {
            state.ratioLow = pll::kProgrammableRatioLow;
            state.ratioHigh = pll::kProgrammableRatioHigh;
            state.pllMode = pll::kModeProgrammable;
            synthSearch(state);
            return CommandOutcome::RestartWithConfiguration;
        }
        if (answer == "2") {
            printLine("");
            float ratio = 0;
            promptInput("Enter the division ratio used in your hardware ", PromptMode::PlainNewLine, {ratio});
            state.ratioLow = ratio;
            state.ratioHigh = ratio;
            state.pllMode = pll::kModeFixed;
            synthSearch(state);
            return CommandOutcome::RestartWithConfiguration;
        }
        printLine("");
        printLine("Input must be either 1 or 2");
    }
}

CommandOutcome frequencyDialog(BeaconState& state) {
    // A frequency whose tones lie below the lowest the timer sounds would
    // end the beacon with "Illegal function call" at the tone's start: it is
    // asked again, with the lowest frequency on the dialog's empty row.
    for (bool refused = false;;) {
        clearScreen();
        if (refused) {
            printItem("Frequency must be at least", PrintSeparator::none);
            printItem(pll::lowestFrequencyHz(state.ratioHigh), PrintSeparator::none);
            printLine("Hz (the timer makes no tone below 37 Hz)");
        } else {
            printLine("");
        }
        promptInput("Enter the desired frequency in Hz  ", PromptMode::PlainSameLine, {state.desiredHz});
        refused = pll::toneBelowLowest(state.desiredHz, state.ratioHigh);
        if (refused) continue;
        if (compareValues(state.desiredHz, kBandLowHz) > 0 && compareValues(state.desiredHz, kBandHighHz) < 0) break;
        printLine("");
        printItem(state.desiredHz, PrintSeparator::none);
        printLine("is out of the LowFER band -- proceed anyway? (Y for yes)");
        Text answer;
        promptInput("", PromptMode::PlainSameLine, {answer});
        if (isYesAnswer(answer)) break;
    }
    synthSearch(state);
    printLine("");
    return CommandOutcome::RestartWithConfiguration;
}

CommandOutcome portDialog(BeaconState& state) {
    printLine("");
    Text answer;
    promptInput("Change output port (Y for yes)", PromptMode::QuestionNewLine, {answer});
    if (!isYesAnswer(answer)) return CommandOutcome::AbandonText;
    printLine("");
    printLine("Select one of the port address options listed below:");
    for (;;) {
        printLine("");
        printLine("1 = LPT1(0378H); 2 = LPT2(0278H); 3 = User defined");
        printLine("");
        Text choice;
        promptInput(kChoicePrompt, PromptMode::PlainSameLine, {choice});
        if (choice == "1" || choice == "2") {
            if (choice == "1") {
                setLptPort(state, port::kLpt1Data, port::kLpt1Control);
            } else {
                setLptPort(state, port::kLpt2Data, port::kLpt2Control);
            }
            showConfiguration(state);
            return CommandOutcome::Continue;
        }
        if (choice == "3") {
            printLine("");
            printLine("Enter address of the port's DATA REGISTER");
            Text dataText;
            promptInput("", PromptMode::PlainSameLine, {dataText});
            printLine("");
            printLine("");
            printLine("Enter address of the port's CONTROL REGISTER as a 3-digit hexadecimal number");
            Text controlText;
            promptInput("", PromptMode::PlainSameLine, {controlText});
            printLine("");
            printLine("Enter keydown and keyup variables on the same line, separated by commas");
            printLine("Suggested values  5, 0 for LPT ports");
            promptInput("", PromptMode::PlainNewLine, {state.keyDownValue, state.keyUpValue});
            state.dataPort = hexAddress(dataText);
            state.controlPort = hexAddress(controlText);
            showConfiguration(state);
            return CommandOutcome::Continue;
        }
        // Follows the typed answer on its line (the answer was read same-line).
        printLine("Input must be a number from 1 to 3");
    }
}

CommandOutcome quitDialog(BeaconState& state) {
    printLine("");
    Text answer;
    promptInput("Quit and exit to DOS? (Y for yes)", PromptMode::QuestionNewLine, {answer});
    if (!isYesAnswer(answer)) return CommandOutcome::AbandonText;
    soundTone(roundToInteger(state.soundHz), 0);
    endProgram();
}

CommandOutcome runKeyboardSend(BeaconState& state) {
    printLine("");
    printLine("Keyboard mode -- Press escape to return to main program");
    state.keyboardMode = 1;
    const EscapeStandsAlone escapeAlone;
    for (;;) {
        const Text key = pollKey();
        // elapsedSeconds counts across midnight, so the refresh goes on then too.
        if (compareValues(elapsedSeconds(state.toneRefreshTime, timerSeconds()), kToneRestartSeconds) > 0) {
            refreshTone(state);
        }
        if (key.empty()) {
            checkTermination();
            std::this_thread::sleep_for(kIdlePollPause);
            continue;
        }
        if (firstCode(key) == kEscapeCode) {
            state.keyboardMode = 0;
            return CommandOutcome::RestartText;
        }
        sendCharacter(state, key);
    }
}

}  // namespace lf::beacon
