// Start-up, the beacon screen and the endless beacon cycle.
#include <cstdio>
#include <string>
#include <vector>

#include "beacon/beacon.h"
#include "beacon/dialog.h"
#include "services/console/print.h"
#include "services/console/number_text.h"
#include "services/console/keyboard.h"
#include "services/ground/numeric.h"
#include "services/device/port_address.h"
#include "services/device/ports.h"
#include "services/device/realtime.h"
#include "services/device/tone.h"
#include "services/runtime/device_wait.h"
#include "services/runtime/program.h"
#include "services/runtime/safety_hook.h"
#include "services/runtime/service_notify.h"
#include "services/runtime/signal_watcher.h"
#include "services/runtime/watchdog.h"

namespace lf::beacon {

namespace {

constexpr float kHighestPort = 65535;  // I/O addresses are 16 bits

// Arms the safety hook while runBeacon runs. The program's ends run the hook
// after the state's owner has been unwound, so on leaving, by whatever end,
// the hook is re-armed with the key-up port and byte held by value: it never
// reads a state that is gone.
class KeyUpHook {
public:
    explicit KeyUpHook(const BeaconState& state) : state_(state) {
        setSafetyHook([&state] { keyUp(state); });
    }
    ~KeyUpHook() {
        setSafetyHook([port = state_.controlPort, value = state_.keyUpValue] { keyUp(port, value); });
    }
    KeyUpHook(const KeyUpHook&) = delete;
    KeyUpHook& operator=(const KeyUpHook&) = delete;

private:
    const BeaconState& state_;
};

}  // namespace

void setDefaults(BeaconState& state) {
    const BeaconState defaults;
    state.toneRefreshTime = defaults.toneRefreshTime;
    state.divisionRatio = defaults.divisionRatio;
    state.soundHz = defaults.soundHz;
    state.desiredHz = defaults.desiredHz;
    state.actualHz = defaults.actualHz;
    state.wpm = defaults.wpm;
    state.message = defaults.message;
    state.identifier = defaults.identifier;
    state.dataPort = defaults.dataPort;
    state.controlPort = defaults.controlPort;
    state.keyDownValue = defaults.keyDownValue;
    state.keyUpValue = defaults.keyUpValue;
    state.pllMode = defaults.pllMode;
    state.keyboardMode = defaults.keyboardMode;
    // The calibration looks up the current character, which must be empty.
    state.sender = defaults.sender;
    state.toneStartTime = defaults.toneStartTime;
}

void prepareStation(BeaconState& state) {
    // Find out what scheduling will wake the keying waits on time; it is
    // taken only when the keying begins, after the busy calibration.
    const std::string warning = checkPreciseTiming();
    setDefaults(state);
    state.timingWarning = warning;
    // A keying mode the tone output cannot make is refused before anything
    // else is done.
    chooseKeying(state);
    // The devices of the ports LFKY.CFG names are checked before the
    // second-long calibration, so an absent or busy port stops the start-up
    // at once. The file itself is read, and any fault of it reported, in its
    // place after the calibration.
    float data = state.dataPort, control = state.controlPort;
    const bool peeked = peekConfiguredPorts(data, control);
    std::vector<std::uint16_t> used;
    for (const float port : {data, control})
        if (compareValues(port, 0) >= 0 && compareValues(port, kHighestPort) <= 0) used.push_back(roundToWord(port));
    // Unattended, a device that is not there yet is waited for.
    if (peeked)
        for (const std::uint16_t port : used) waitForDevice([port] { portPrepare(port); });
    state.hardware = portHardware(used);
}

void readStationFiles(BeaconState& state) {
    loadStartConfiguration(state);
    // The keying mode against the ratio LFKY.CFG gives.
    checkKeyingRatio(state);
    // Every value checked before anything is written, as a reload checks it.
    BeaconState trial = state;
    checkSettings(trial);
    readStartMessage(state);
}

void startUp(BeaconState& state) {
    clearScreen();
    printLine("Frequency synthesizer and beacon identifier by Dorvane");
    // What the keying device cannot do (the ratio on a serial port), once.
    if (const std::string notice = portNotice(); !notice.empty()) printItem(notice, PrintSeparator::end);
    prepareStation(state);
    if (!state.timingWarning.empty()) printItem(state.timingWarning, PrintSeparator::end);
    // What keys and sounds, on a line of its own before the beacon screen:
    // the simulated PC must not pass for a transmitter.
    printItem(state.hardware, PrintSeparator::end);
    calibrateDelay(state);
    readStationFiles(state);
    computeTiming(state);
    fillCodeTable(state);
}

void setRatioRange(BeaconState& state) {
    if (compareValues(state.pllMode, pll::kModeProgrammable) == 0) {
        state.ratioLow = pll::kProgrammableRatioLow;
        state.ratioHigh = pll::kProgrammableRatioHigh;
    } else {
        state.ratioLow = state.divisionRatio;
        state.ratioHigh = state.divisionRatio;
    }
}

void enterBeaconScreen(BeaconState& state) {
    setRatioRange(state);
    writeRatioAndStartTone(state);

    clearScreen();
    printLine("BEACON IDENTIFIER");
    // The operator of an unattended station should see this for as long as
    // the beacon runs, not only during the calibration.
    if (!state.timingWarning.empty()) printItem(state.timingWarning, PrintSeparator::end);
    synthSearch(state);
    if (state.keying.mode == KeyingMode::Wspr) planWsprTransmission(state);
    // Under the title, with the frequency the search found.
    if (const std::string notice = keyingNotice(state); !notice.empty()) printItem(notice, PrintSeparator::end);
    for (const std::string& note : wsprNotes(state)) printItem(note, PrintSeparator::end);
    showConfiguration(state);
    showMainScreen(state);
}

void showConfiguration(const BeaconState& state) {
    constexpr auto none = PrintSeparator::none;
    constexpr auto end = PrintSeparator::end;
    printLine("");
    printLine("CURRENT CONFIGURATION:");
    printItem("Identifier string = ", none);
    printItem(state.identifier, end);

    printItem("Code speed:", none);
    printItem(state.wpm, none);
    printItem("WPM", none);
    printItem("    Desired frequency:", none);
    printItem(state.desiredHz, none);
    printItem("  Actual frequency:", none);
    printItem(state.actualHz, end);

    const char* modeText = compareValues(state.pllMode, pll::kModeFixed) == 0 ? "(fixed): " : "(programmable:) ";
    printItem(joinText("Divisor ", modeText), none);
    printItem(state.divisionRatio, none);
    printItem("   Sound: ", none);
    printItem(state.soundHz, none);
    printItem("   Output port: ", none);
    printItem(joinText(joinText("0", hexText(roundToLong(state.dataPort))), "H"), end);
    printLine("");
}

void showMainScreen(const BeaconState& state) {
    printLine("This is the message that will be transmitted:");
    printItem(state.message, PrintSeparator::none);
    printItem(state.identifier, PrintSeparator::end);
    printLine("");
    if (unattended()) {
        // No key is read: offer no command, say what ends the beacon instead.
        printLine("NO KEYBOARD COMMANDS: LF_UNATTENDED is set, no key is read");
        printLine("Ctrl-C at its terminal or SIGTERM ends the beacon; SIGHUP reads LFKY.CFG again");
        return;
    }
    printLine("AVAILABLE KEYBOARD COMMANDS:");
    printLine("C = Change speed;  D = select PLL Division ratio; F = change Frequency");
    printLine("I = change Identifier string;  K = Keyboard send;  N = enter New message");
    printLine("P = select output Port;  R = Read disk file;  W = Write disk file");
    printLine("S = Save current configuration to disk;  Q = Quit");
}

void runBeaconCycle(BeaconState& state) {
    if (state.keying.mode == KeyingMode::Wspr) return runWsprCycle(state);
    for (;;) {
        CommandOutcome outcome = sendText(state, state.message);
        if (outcome == CommandOutcome::Continue || outcome == CommandOutcome::AbandonText) {
            outcome = sendText(state, state.identifier);
        }
        switch (outcome) {
            case CommandOutcome::RestartCycle:
                showMainScreen(state);
                break;
            case CommandOutcome::RestartWithConfiguration:
                reportServiceStatus(state, "");
                showConfiguration(state);
                showMainScreen(state);
                break;
            case CommandOutcome::Quit:
                // The quit dialog normally ends the program itself.
                endProgram();
            case CommandOutcome::Continue:
            case CommandOutcome::AbandonText:
            case CommandOutcome::RestartText:
                break;
        }
    }
}

// The one-line status a service manager shows for the station: which
// station, its settings, and what keys and sounds.
void reportServiceStatus(const BeaconState& state, const char* first) {
    // One line, and short: READY=1 travels in the same datagram, and an
    // identifier may be as long as a text can be.
    constexpr std::size_t kLongestIdentifier = 64;
    std::string identifier;
    for (const char c : state.identifier) identifier += static_cast<unsigned char>(c) < ' ' ? ' ' : c;
    identifier = trimBlanks(identifier);
    if (identifier.size() > kLongestIdentifier) identifier = identifier.substr(0, kLongestIdentifier - 3) + "...";
    char settings[96];
    std::snprintf(settings, sizeof settings, "%g WPM, %.1f Hz, ratio %g, tone %g Hz", double(state.wpm),
                  double(state.actualHz), double(state.divisionRatio), double(state.soundHz));
    std::string status = std::string(first) + "STATUS=" + (identifier.empty() ? "" : identifier + ": ") + settings +
                         wsprStatus(state);
    if (!state.hardware.empty()) status += "; " + state.hardware;
    // A refused reload says why until one is taken.
    if (!state.reloadRefusal.empty()) status += "; " + state.reloadRefusal;
    notifyServiceManager(status);
}

namespace {

BeaconState* gReloadingState = nullptr;

void checkReloadInWait() {
    if (gReloadingState != nullptr) checkReloadRequest(*gReloadingState);
}

// Lets the element waits check a reload while runBeacon runs.
class ReloadCheckInWaits {
public:
    explicit ReloadCheckInWaits(BeaconState& state) {
        gReloadingState = &state;
        setWaitReloadCheck(checkReloadInWait);
    }
    ~ReloadCheckInWaits() {
        setWaitReloadCheck(nullptr);
        gReloadingState = nullptr;
    }
    ReloadCheckInWaits(const ReloadCheckInWaits&) = delete;
    ReloadCheckInWaits& operator=(const ReloadCheckInWaits&) = delete;
};

}  // namespace

void runBeacon(BeaconState& state) {
    // No terminal to hang up: SIGHUP is a service manager's reload, checked
    // at once and taken between two characters.
    if (unattended()) answerHangupWithReload();
    // WATCHDOG=1 while the keying progresses, when the service asks for it.
    startWatchdogNotifier();
    startUp(state);
    // From the first hardware write on, every end (quit, error, signal) leaves
    // the transmitter unkeyed. A start-up that fails has written nothing, so
    // it leaves the control register alone (the port may not even be ours).
    const KeyUpHook hook(state);
    enterBeaconScreen(state);
    reportServiceStatus(state, "READY=1\n");
    const ReloadCheckInWaits reloadChecks(state);
    // Last, just before the first element: nothing of the start-up runs
    // under the real-time policy.
    beginPreciseTiming();
    // On the air: a run-time error from here on is one a service restarts.
    startUpComplete();
    runBeaconCycle(state);
}

}  // namespace lf::beacon
