// WSPR keying: transmissions of four tones in the even-minute slots of the
// UTC clock, and the Morse cycle by on-off keying between them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "beacon/beacon.h"
#include "beacon/dialog.h"
#include "services/console/print.h"
#include "services/device/clock.h"
#include "services/device/clock_sync.h"
#include "services/device/tone.h"
#include "services/device/tone_shift.h"
#include "services/ground/numeric.h"
#include "services/runtime/program.h"
#include "services/runtime/signal_watcher.h"

namespace lf::beacon {

namespace {

using std::chrono::nanoseconds;

constexpr const char* kVariable = "LF_KEYING";
constexpr int kMostSlotsPerTransmission = 100;
constexpr nanoseconds kSlotPeriod = std::chrono::minutes(2);
constexpr nanoseconds kSlotOffset = std::chrono::seconds(1);  // a transmission starts 1 s into its slot
// A symbol is 8192 samples at 12 kHz, and the tones are as far apart as the
// symbol rate.
constexpr double kSymbolNanoseconds = 8192e9 / 12000;
constexpr double kToneSpacingHz = 12000.0 / 8192;
// The Morse ends with the key up this long before a slot. The reference tone
// is restarted then, so that its 112.49 s outlast the 110.6 s of the
// transmission, and the PLL has the rest of the second to settle.
constexpr nanoseconds kSlotLead = std::chrono::seconds(1);
// A slot that begins sooner than this is left for the next one.
constexpr nanoseconds kPlanLead = std::chrono::seconds(2);
// While waiting for a slot the keyboard is not read; the waits are cut so
// that a long one still keeps the tone alive.
constexpr nanoseconds kWaitPiece = std::chrono::seconds(10);
// The four tones are centred on the desired frequency when the search came
// this close to it, else on the carrier the search found.
constexpr double kMostCentringHz = 100;
constexpr int kDbmDigits = 2;

const Text kSpace = " ";

nanoseconds symbolTime(int i) { return nanoseconds(std::llround(i * kSymbolNanoseconds)); }

bool allDigits(const std::string& text, std::size_t most) {
    if (text.empty() || text.size() > most) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string upperCase(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

[[noreturn]] void refuse(const std::string& value, const std::string& why, const Site& site) {
    raiseError(RunTimeError::IllegalFunctionCall, std::string(kVariable) + "=" + value + " is not accepted; " + why,
               site);
}

std::vector<std::string> splitFields(const std::string& text) {
    std::vector<std::string> fields(1);
    for (const char c : text) {
        if (c == ':') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// "22:14:01 UTC".
std::string utcText(nanoseconds utc) {
    const time_t seconds = time_t(std::chrono::duration_cast<std::chrono::seconds>(utc).count());
    tm broken{};
    gmtime_r(&seconds, &broken);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d UTC", broken.tm_hour, broken.tm_min, broken.tm_sec);
    return text;
}

// The monotonic time at which the UTC clock reads `utc`, as it runs now.
nanoseconds monotonicAt(nanoseconds utc) {
    Clock& c = clock();
    const nanoseconds monotonic = c.monotonic();
    return monotonic + (utc - c.utc());
}

std::mt19937_64& slotChooser() {
    static std::mt19937_64 chooser{std::random_device{}()};
    return chooser;
}

// Waits with the key up until `deadline`, the tone kept alive.
void waitKeyUp(BeaconState& state, nanoseconds deadline) {
    for (;;) {
        if (elapsedSeconds(state.toneStartTime, timerSeconds()) > kToneRestartSeconds) refreshTone(state);
        const nanoseconds now = clock().monotonic();
        if (now >= deadline) return;
        waitUntil(std::min(deadline, now + kWaitPiece));
    }
}

std::string unsynchronisedWarning() {
    return "WSPR: the system clock is not synchronised; decoders need UTC within 1 s";
}

void warnIfUnsynchronised(BeaconState& state) {
    WsprKeying& wspr = state.keying.wspr;
    if (wspr.warnedUnsynchronised || systemClockSync() != ClockSync::NotSynchronised) return;
    wspr.warnedUnsynchronised = true;
    printLine("");
    printItem(unsynchronisedWarning(), PrintSeparator::end);
}

}  // namespace

Keying parseWsprKeying(const std::string& value, const std::string& fields, const Site& site) {
    const std::vector<std::string> parts = splitFields(fields);
    if (parts.size() != 3 && parts.size() != 4) {
        refuse(value, "use wspr:CALL:LOCATOR:DBM or wspr:CALL:LOCATOR:DBM:N, e.g. wspr:K1ABC:FN42:37", site);
    }
    Keying keying;
    keying.mode = KeyingMode::Wspr;
    WsprKeying& wspr = keying.wspr;
    wspr.message.callsign = upperCase(parts[0]);
    wspr.message.locator = upperCase(parts[1]);
    // A power that is not a number is refused with the powers there are.
    wspr.message.dbm = allDigits(parts[2], kDbmDigits) ? std::stoi(parts[2]) : -1;
    if (const std::string why = wsprRefusal(wspr.message); !why.empty()) refuse(value, why, site);
    if (parts.size() == 4) {
        const bool number = allDigits(parts[3], 3);
        const int n = number ? std::stoi(parts[3]) : 0;
        if (n < 1 || n > kMostSlotsPerTransmission) {
            refuse(value, "N (one slot in N is sent) is a whole number from 1 to 100", site);
        }
        wspr.slotsPerTransmission = n;
    }
    wspr.symbols = wsprSymbols(wspr.message);
    return keying;
}

void updateWsprShift(BeaconState& state) {
    WsprKeying& wspr = state.keying.wspr;
    wspr.centreHz = state.actualHz;
    wspr.toneCentreShiftHz = 0;
    wspr.toneSpacingHz = 0;
    const double resolution = toneShiftResolution();
    const std::int16_t tone = roundToInteger(state.soundHz);
    if (!(state.divisionRatio > 0) || !(resolution > 0) || tone <= 0) return;
    // The carrier as the tone driver makes it: its own divisor of the tone.
    const double ratio = state.divisionRatio;
    const double carrier = ratio * kTimerInputHz / double(kTimerInputHz / std::uint32_t(tone));
    const double centre = std::fabs(state.desiredHz - carrier) <= kMostCentringHz ? double(state.desiredHz) : carrier;
    const auto steps = [resolution](double hertz) { return std::round(hertz / resolution) * resolution; };
    wspr.toneCentreShiftHz = steps((centre - carrier) / ratio);
    wspr.toneSpacingHz = steps(kToneSpacingHz / ratio);
    wspr.centreHz = carrier + wspr.toneCentreShiftHz * ratio;
}

nanoseconds nextWsprSlot(nanoseconds utc, nanoseconds lead) {
    const nanoseconds earliest = utc + lead - kSlotOffset;
    auto periods = earliest / kSlotPeriod;
    if (periods * kSlotPeriod < earliest) ++periods;
    return periods * kSlotPeriod + kSlotOffset;
}

void planWsprTransmission(BeaconState& state) {
    WsprKeying& wspr = state.keying.wspr;
    nanoseconds slot = nextWsprSlot(clock().utc(), kPlanLead);
    // Each slot on its own chance, so that two stations with the same N do
    // not keep meeting in the same slots.
    std::uniform_int_distribution<int> pick(1, wspr.slotsPerTransmission);
    while (pick(slotChooser()) != 1) slot += kSlotPeriod;
    wspr.nextStartUtc = slot;
}

std::string wsprNotice(const BeaconState& state) {
    const WsprKeying& wspr = state.keying.wspr;
    char text[120];
    std::snprintf(text, sizeof text, "WSPR: %s %s %d dBm on %.1f Hz, 1 slot in %d; next %s",
                  wspr.message.callsign.c_str(), wspr.message.locator.c_str(), wspr.message.dbm, wspr.centreHz,
                  wspr.slotsPerTransmission, utcText(wspr.nextStartUtc).c_str());
    return text;
}

std::vector<std::string> wsprNotes(BeaconState& state) {
    std::vector<std::string> notes;
    if (state.keying.mode != KeyingMode::Wspr) return notes;
    switch (systemClockSync()) {
        case ClockSync::Synchronised:
            break;
        case ClockSync::NotSynchronised:
            state.keying.wspr.warnedUnsynchronised = true;
            notes.push_back(unsynchronisedWarning());
            break;
        case ClockSync::Unknown:
            notes.push_back("WSPR: clock synchronisation unknown; decoders need UTC within 1 s");
            break;
    }
    // Two transmissions in a row leave this much for the Morse.
    const nanoseconds gap = kSlotPeriod - symbolTime(kWsprSymbolCount) - kSlotLead;
    nanoseconds cycle{0};
    for (const Text* text : {&state.message, &state.identifier})
        for (std::int16_t i = 1; i <= textLength(*text); ++i) cycle += characterDuration(state, midPart(*text, i, 1));
    if (cycle > gap) {
        char text[96];
        std::snprintf(text, sizeof text, "WSPR: the Morse cycle takes %.1f s, more than the %.1f s between",
                      std::chrono::duration<double>(cycle).count(), std::chrono::duration<double>(gap).count());
        notes.emplace_back(text);
        notes.emplace_back("transmissions: a gap sends what fits, the next goes on from there");
    }
    return notes;
}

std::string wsprStatus(const BeaconState& state) {
    if (state.keying.mode != KeyingMode::Wspr || state.keying.wspr.nextStartUtc.count() == 0) return {};
    return "; WSPR next " + utcText(state.keying.wspr.nextStartUtc);
}

nanoseconds characterDuration(const BeaconState& state, const Text& ch) {
    const ElementTiming& t = state.timing;
    const auto units = [&t](Ext n) { return delayDuration(t, toSingle(n)); };
    nanoseconds total{0};
    for (const char symbol : state.codeTable[std::size_t(codeIndexOf(ch))]) {
        switch (symbol) {
            case '.':
                total += units(t.dotLoops) + units(t.dotLoops);
                break;
            case '-':
                total += units(Ext(3) * t.dotLoops) + units(t.dotLoops);
                break;
            case ' ':
                total += units(Ext(2) * t.dotLoops);
                break;
            case 'x':
                total += units(t.wordGapLoops);
                break;
            default:
                break;
        }
    }
    return total + units(t.charGapLoops);
}

CommandOutcome sendMorseUntil(BeaconState& state, MorseCursor& cursor, nanoseconds deadline) {
    SenderState& sender = state.sender;
    for (;;) {
        // Both texts empty: a space, so the keyboard is still polled.
        const bool idle = state.message.empty() && state.identifier.empty();
        sender.text = idle ? kSpace : (cursor.text == 0 ? state.message : state.identifier);
        sender.length = textLength(sender.text);
        if (cursor.position > sender.length) {
            if (cursor.text == 0) {
                cursor = {1, 1};
            } else {
                cursor = {0, 1};
            }
            continue;
        }
        sender.position = cursor.position;
        if (elapsedSeconds(state.toneStartTime, timerSeconds()) > kToneRestartSeconds) refreshTone(state);
        const Text ch = midPart(sender.text, cursor.position, 1);
        if (clock().monotonic() + characterDuration(state, ch) > deadline) return CommandOutcome::Continue;
        sendCharacter(state, ch);
        switch (const CommandOutcome outcome = pollAfterCharacter(state)) {
            case CommandOutcome::Continue:
                ++cursor.position;
                break;
            case CommandOutcome::RestartText:
                cursor.position = 1;
                break;
            case CommandOutcome::AbandonText:
                cursor.position = static_cast<std::int16_t>(sender.length + 1);
                break;
            case CommandOutcome::RestartCycle:
            case CommandOutcome::RestartWithConfiguration:
            case CommandOutcome::Quit:
                cursor = {};
                return outcome;
        }
    }
}

bool transmitWspr(BeaconState& state, nanoseconds start) {
    const WsprKeying& wspr = state.keying.wspr;
    const unsigned stops = stopCount();
    for (int i = 0; i < kWsprSymbolCount; ++i) {
        const nanoseconds at = start + symbolTime(i);
        waitUntil(at);
        // A stop lifted the key: what is left of the transmission is lost.
        if (stopCount() != stops) {
            restKeying(state);
            return false;
        }
        // Each symbol at its own time from the start, so no lateness adds up;
        // the first goes with the key.
        shiftTone(wspr.toneCentreShiftHz + (wspr.symbols[std::size_t(i)] - 1.5) * wspr.toneSpacingHz, at);
        if (i == 0) writeKey(state, state.keyDownValue);
    }
    const nanoseconds end = start + symbolTime(kWsprSymbolCount);
    waitUntil(end);
    writeKey(state, state.keyUpValue);
    shiftTone(0, end);
    return stopCount() == stops;
}

void runWsprRound(BeaconState& state, MorseCursor& cursor) {
    WsprKeying& wspr = state.keying.wspr;
    if (wspr.nextStartUtc.count() == 0 || wspr.nextStartUtc - clock().utc() < kPlanLead) {
        planWsprTransmission(state);
        reportServiceStatus(state, "");
    }
    switch (sendMorseUntil(state, cursor, monotonicAt(wspr.nextStartUtc) - kSlotLead)) {
        case CommandOutcome::RestartCycle:
            showMainScreen(state);
            return;
        case CommandOutcome::RestartWithConfiguration:
            reportServiceStatus(state, "");
            showConfiguration(state);
            showMainScreen(state);
            return;
        case CommandOutcome::Quit:
            // The quit dialog normally ends the program itself.
            endProgram();
        case CommandOutcome::Continue:
        case CommandOutcome::AbandonText:
        case CommandOutcome::RestartText:
            break;
    }
    waitKeyUp(state, monotonicAt(wspr.nextStartUtc) - kSlotLead);
    refreshTone(state);
    warnIfUnsynchronised(state);
    // Again from the UTC clock, which may have been set meanwhile; a slot
    // already begun is not sent late.
    const nanoseconds start = monotonicAt(wspr.nextStartUtc);
    if (clock().monotonic() < start) transmitWspr(state, start);
    wspr.nextStartUtc = nanoseconds(0);
    // A reload is checked at once, in the transmission's waits too, and taken
    // after a Morse character between two transmissions, never during one.
    checkReloadRequest(state);
    if (applyCheckedReload(state)) {
        reportServiceStatus(state, "");
        showConfiguration(state);
        showMainScreen(state);
    }
}

void runWsprCycle(BeaconState& state) {
    MorseCursor cursor;
    for (;;) runWsprRound(state, cursor);
}

}  // namespace lf::beacon
