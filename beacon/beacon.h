// The beacon keyer: one state record and the routines over it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "beacon/wspr_code.h"
#include "services/device/pll.h"
#include "services/device/ports.h"
#include "services/ground/text.h"

namespace lf::beacon {

/// Calibrated delay loop counts (all single precision).
struct ElementTiming {
    float loopSeconds = 0;    // seconds taken by 1000 passes of the counted loop
    float lookupSeconds = 0;  // seconds taken by one codeIndexOf
    float dotLoops = 0;
    float charGapLoops = 0;
    float wordGapLoops = 0;
};

/// The text being sent and the position in it.
struct SenderState {
    Text text;
    std::int16_t length = 0;
    std::int16_t position = 0;  // 1-based
    Text current;               // one character, or two for an extended key
    std::int16_t index = 0;     // code table index
    Text code;
};

/// How the elements reach the air (LF_KEYING): on-off keying; FSK-CW, the
/// carrier always on and a mark shifted up; DFCW, every element one dot
/// long, a dash shifted up; WSPR, two-minute transmissions of four tones in
/// the even-minute slots, and the Morse by on-off keying between them. The
/// shift is made in the reference tone.
enum class KeyingMode { OnOff, Fsk, Dfcw, Wspr };

/// LF_KEYING=wspr:CALL:LOCATOR:DBM[:N] and what the tone makes of it.
struct WsprKeying {
    WsprMessage message;
    int slotsPerTransmission = 5;  // N: on average one slot in N is sent
    std::array<std::uint8_t, kWsprSymbolCount> symbols{};
    double centreHz = 0;           // at the antenna: the middle of the four tones
    double toneCentreShiftHz = 0;  // of the tone, for that middle
    double toneSpacingHz = 0;      // of the tone, from one of the four to the next
    /// Start of the next transmission planned, UTC since 1970; 0 for none.
    std::chrono::nanoseconds nextStartUtc{0};
    bool warnedUnsynchronised = false;
};

struct Keying {
    KeyingMode mode = KeyingMode::OnOff;
    float shiftHz = 0;       // asked for, at the antenna
    double toneShiftHz = 0;  // what the tone output makes of shiftHz / ratio
    WsprKeying wspr;
};

/// The largest shift at the antenna LF_KEYING takes, in Hz.
constexpr float kMaxKeyingShiftHz = 50;

enum class CommandOutcome { Continue, AbandonText, RestartText, RestartCycle, RestartWithConfiguration, Quit };

/// Its member initialisers are the start-up defaults: setDefaults copies them.
struct BeaconState {
    float toneRefreshTime = 0;
    float divisionRatio = 132;
    float soundHz = 1325;
    float desiredHz = 175000;
    float actualHz = 175000.09375f;
    float wpm = 13;
    Text message;
    Text identifier;
    float dataPort = port::kLpt1Data;
    float controlPort = port::kLpt1Control;
    std::int16_t keyDownValue = 5;
    std::int16_t keyUpValue = 0;
    std::array<Text, 52> codeTable{};
    float ratioLow = 0;
    float ratioHigh = 0;
    float pllMode = pll::kModeProgrammable;
    float keyboardMode = 0;
    ElementTiming timing;
    SenderState sender;
    /// What the system refused of the timing set-up ("" when all granted);
    /// shown at start-up and again under the beacon screen's title.
    Text timingWarning;
    /// timerSeconds reading at the last start of the reference tone by
    /// synthSearch or refreshTone; the beacon cycle restarts the tone from it.
    float toneStartTime = 0;
    /// From LF_KEYING at start-up; not part of LFKY.CFG.
    Keying keying;
    /// What keys and sounds (portHardware), found at start-up: shown then
    /// and named in the service manager's status.
    std::string hardware;
    /// Why the last reload was refused, shown in the service status until
    /// one is taken ("" when none was).
    std::string reloadRefusal;
};

// Start-up and screens.
void setDefaults(BeaconState& state);
void startUp(BeaconState& state);          // banner .. code table
/// The start-up's steps before the calibration, in its order, each refused
/// as the start-up refuses it: the timing set-up (LF_CPU), the defaults, the
/// keying mode (LF_KEYING), the devices of the ports LFKY.CFG names (opened
/// or, on a check's bus, looked at). Sets timingWarning, keying, hardware.
void prepareStation(BeaconState& state);
/// The start-up's reading of the station's files after the calibration, in
/// its order, each refused as the start-up refuses it: LFKY.CFG and its
/// values (checkSettings), the message file (LF_MESSAGE_FILE). A check
/// reads them the same way, so a file added here is checked too.
void readStationFiles(BeaconState& state);
/// lfbeacon --check: LFKY.CFG, the environment and the devices as a start-up
/// meets them, on a bus that only looks (BusPurpose::Check), then the search;
/// prints what a start-up would use. Keys nothing, sounds nothing, writes
/// no port and no file. A refusal is the start-up's report.
void checkStation(BeaconState& state);
void enterBeaconScreen(BeaconState& state); // ratio, tone, search, screens
/// The ratios synthSearch tries: 128..255 when programmable, else the ratio.
void setRatioRange(BeaconState& state);
void showConfiguration(const BeaconState& state);
void showMainScreen(const BeaconState& state);
/// Sends message and identifier for ever; returns only on Quit.
void runBeaconCycle(BeaconState& state);
/// To a service manager, when one asked: "STATUS=" speed, frequency, ratio
/// and tone, after `first` (e.g. "READY=1\n").
void reportServiceStatus(const BeaconState& state, const char* first);
/// The whole program: start-up, beacon screen, cycle.
void runBeacon(BeaconState& state);

// Timing and keying elements.
void calibrateDelay(BeaconState& state);
void computeTiming(BeaconState& state);
/// Waits the calibrated time of n loop counts (100 passes each) from now:
/// it ends on the monotonic clock, not by counting, so a preemption or a
/// busy machine does not lengthen it.
void delayUnits(const BeaconState& state, float n);
/// The same, counted from `start` on the monotonic clock.
void delayUnitsFrom(const BeaconState& state, std::chrono::nanoseconds start, float n);
/// The calibrated time of n loop counts: floor(n) x 100 passes x
/// loopSeconds / 1000; none below 1.
std::chrono::nanoseconds delayDuration(const ElementTiming& timing, float n);
/// Returns when the monotonic clock reaches `deadline`: sleeps to shortly
/// before it and spins the rest. A terminating signal ends it at once.
void waitUntil(std::chrono::nanoseconds deadline);
void elementDot(BeaconState& state);
void elementDash(BeaconState& state);
void gapAfterElement(BeaconState& state);
void gapInCode(BeaconState& state);
void gapAfterChar(BeaconState& state);
void gapWord(BeaconState& state);
/// Writes a key byte to the control port, the guardian told first how to
/// lift it (every keying mode's key write). The elements wait for the
/// reference before a key that goes down from up.
void writeKey(const BeaconState& state, std::int16_t value);
/// Writes the key-up byte: the beacon's safety hook at every end.
void keyUp(const BeaconState& state) noexcept;
/// The same for a control-register address and key-up value held by value.
void keyUp(float controlPort, std::int16_t keyUpValue) noexcept;

// Keying modes.
/// LF_KEYING's value: "" or "onoff", "fsk:S", "dfcw:S" with 0 < S <= 50 Hz,
/// "wspr:CALL:LOCATOR:DBM[:N]"; anything else is refused with a line saying
/// what is accepted.
Keying parseKeying(const std::string& value, const Site& site = Site::current());
/// Reads LF_KEYING and refuses a shifting mode the tone output cannot make.
void chooseKeying(BeaconState& state);
/// A shifting mode with a fixed ratio of 0 (or below) has no frequency to
/// shift: refused at start-up, once LFKY.CFG is read, with a line saying why.
void checkKeyingRatio(const BeaconState& state, const Site& site = Site::current());
/// Works out the tone's shift for the current ratio; after every search.
void updateKeyingShift(BeaconState& state);
/// "FSK keying: marks 4.0 Hz above 175000.1 Hz" and the like; "" for on-off.
std::string keyingNotice(const BeaconState& state);
/// Before a dialog: in the shifting modes the key goes up and the tone back
/// to its base, as on-off keying leaves them between characters.
void restKeying(const BeaconState& state);

// WSPR (beacon/wspr.cpp).
/// The rest of LF_KEYING after "wspr:": CALL:LOCATOR:DBM[:N], upper-cased;
/// `value` is the whole setting, for the refusal.
Keying parseWsprKeying(const std::string& value, const std::string& fields, const Site& site);
/// The four tones' shifts of the reference for the current ratio and tone,
/// centred on the desired frequency; after every search.
void updateWsprShift(BeaconState& state);
/// The first slot start (UTC since 1970, 1 s past an even minute) at least
/// `lead` after `utc`.
std::chrono::nanoseconds nextWsprSlot(std::chrono::nanoseconds utc, std::chrono::nanoseconds lead);
/// Plans the next transmission from the clock's UTC: each slot from the next
/// one taken with a chance of 1 in N.
void planWsprTransmission(BeaconState& state);
/// The beacon screen's lines for WSPR: the message, frequency and next
/// transmission, and what the Morse does when it does not fit between two.
std::string wsprNotice(const BeaconState& state);
/// The lines under it: the clock not synchronised, or that nobody can tell;
/// the Morse cycle longer than the gap between two transmissions. None in
/// the other modes.
std::vector<std::string> wsprNotes(BeaconState& state);
/// "; WSPR next 22:14:01 UTC" for the service's status; "" in other modes.
std::string wsprStatus(const BeaconState& state);
/// Sends the 162 symbols from `start` (monotonic), the key down throughout;
/// false when a stop signal cut it (the key is then up).
bool transmitWspr(BeaconState& state, std::chrono::nanoseconds start);
/// The Morse cycle between transmissions, which goes on where it stopped.
struct MorseCursor {
    int text = 0;               // 0 the message, 1 the identifier
    std::int16_t position = 1;  // 1-based
};
/// Sends characters of the cycle from `cursor` while each ends, key up, by
/// `deadline` (monotonic); returns a command's outcome that ended the text
/// or the cycle, or Continue when the next character would not fit.
CommandOutcome sendMorseUntil(BeaconState& state, MorseCursor& cursor, std::chrono::nanoseconds deadline);
/// The time the Morse keying of one character takes.
std::chrono::nanoseconds characterDuration(const BeaconState& state, const Text& ch);
/// One round of the WSPR cycle: plans a transmission if none is, sends the
/// Morse from `cursor` until the slot is near, then the transmission. A
/// command that restarts the cycle ends the round early.
void runWsprRound(BeaconState& state, MorseCursor& cursor);
/// runBeaconCycle in WSPR mode: rounds for ever; returns only on Quit.
void runWsprCycle(BeaconState& state);

// Morse.
void fillCodeTable(BeaconState& state);
std::int16_t codeIndexOf(const Text& ch);
void sendCharacter(BeaconState& state, const Text& ch);
/// Sends a text; returns the outcome that ended it (Continue when done).
CommandOutcome sendText(BeaconState& state, const Text& text);
/// The command poll sendText makes after each character (or its test seam).
CommandOutcome pollAfterCharacter(BeaconState& state);
/// Seconds after the last tone start at which the beacon cycle restarts the
/// reference tone (a tone lasts 112.49 s).
constexpr float kToneRestartSeconds = 100;

// Synthesizer.
/// The search alone: the best ratio and tone for desiredHz into
/// divisionRatio, soundHz and actualHz; writes nothing.
void findRatioAndTone(BeaconState& state);
/// The search, then the ratio written and the tone restarted.
void synthSearch(BeaconState& state);
void refreshTone(BeaconState& state);
/// Writes the division ratio to the data port and starts the reference tone
/// for its full length over whatever tone sounds.
void writeRatioAndStartTone(const BeaconState& state);

// Configuration file.
void loadConfiguration(BeaconState& state);
/// loadConfiguration for the start-up: a failure's report gets a second line
/// naming the file, the folder searched and the installed example.
void loadStartConfiguration(BeaconState& state);
/// The data and control port addresses LFKY.CFG names, read ahead of the
/// start-up's own reading; false (nothing reported) when it, its values or
/// the message file would refuse the start-up, which then needs no device.
bool peekConfiguredPorts(float& dataPort, float& controlPort);
/// The code speeds taken from LFKY.CFG, C and a reload, in WPM: from the
/// slowest QRSS practice (dots of 120 s) to dots of 12 ms, the shortest the
/// keying backends time to within a tenth.
constexpr float kSlowestWpm = 0.01f;
constexpr float kFastestWpm = 100;
bool speedAccepted(float wpm);
/// "from 0.01 to 100 WPM".
std::string speedRangeText();
/// Raises, with a line saying why, what the start-up would meet with these
/// settings: the ratio, tone and ports as given and as the frequency search
/// makes them. Leaves `trial` with the search's ratio, tone and frequency.
void checkSettings(BeaconState& trial);

// Reload (SIGHUP when unattended).
/// Takes a reload asked for: LFKY.CFG and the message file are read and
/// checked at once, whatever is being keyed, and the verdict given (screen,
/// service status, the reload command's answer). A refused one changes
/// nothing. Cheap when none was asked for.
void checkReloadRequest(BeaconState& state);
/// Puts an accepted reload in effect: between two characters, the key up.
/// Its identifier, speed, frequency, PLL mode, ratio, tone and message are
/// taken; new ports and key bytes wait for a restart. True when it did.
bool applyCheckedReload(BeaconState& state);
/// Lets long element waits check a reload (see checkReloadRequest); an
/// empty function stops it.
void setWaitReloadCheck(void (*check)());
void saveDialog(BeaconState& state);

// Commands.
CommandOutcome pollCommand(BeaconState& state);
CommandOutcome speedDialog(BeaconState& state);
CommandOutcome pllDialog(BeaconState& state);
CommandOutcome frequencyDialog(BeaconState& state);
CommandOutcome portDialog(BeaconState& state);
CommandOutcome quitDialog(BeaconState& state);
CommandOutcome runKeyboardSend(BeaconState& state);

// Message entry and files.
/// Names the message file of an unattended station, read at start-up and
/// at every reload.
constexpr const char* kMessageFileVariable = "LF_MESSAGE_FILE";
/// A message file's text as R reads it: one space, then every character but
/// the double quote.
Text readMessageFile(const Text& name);
/// Reads the file LF_MESSAGE_FILE names into `message`; false (nothing read)
/// when it is not set. One that cannot be read is refused with the reason
/// "message file NAME: why".
bool readConfiguredMessage(BeaconState& state);
/// The same at start-up, the report's second line naming the folder too.
void readStartMessage(BeaconState& state);
Text enterText(BeaconState& state);
void readMessageDialog(BeaconState& state);
void writeMessageDialog(BeaconState& state);

// Test seams; production code never sets them.
/// When set, sendText polls through `poll` instead of pollCommand; an empty
/// function restores pollCommand.
void setCommandPollForTest(std::function<CommandOutcome(BeaconState&)> poll);
/// When set, delayUnits reports each count n before it waits; an empty
/// function removes the observer.
void setDelayObserverForTest(std::function<void(float)> observer);

}  // namespace lf::beacon
