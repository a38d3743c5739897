// The keying modes of LF_KEYING: on-off keying, FSK-CW and DFCW.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "beacon/beacon.h"
#include "services/device/choice/bus_choice.h"
#include "services/device/clock.h"
#include "services/device/pll.h"
#include "services/device/ports.h"
#include "services/device/tone_shift.h"
#include "services/ground/numeric.h"

namespace lf::beacon {

namespace {

constexpr const char* kVariable = "LF_KEYING";
constexpr const char* kOnOff = "onoff";
constexpr const char* kFskPrefix = "fsk:";
constexpr const char* kDfcwPrefix = "dfcw:";
constexpr const char* kWsprPrefix = "wspr:";

// A plain decimal number: digits with at most one point. strtod alone would
// also take hexadecimal, exponents, "inf" and "nan".
bool plainDecimal(const std::string& text) {
    // Stays false for an empty string or a lone ".", so both are refused although no character in
    // them is wrong.
    bool digit = false;
    bool point = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            // A second point lands here too, as do signs, spaces and exponents: "1.2.3" and "-1"
            // both fail.
            return false;
        }
    }
    return digit;
}

// Does not return, so parseKeying needs no branch after a call. The limit in the message is
// formatted from kMaxKeyingShiftHz and therefore follows the constant when it changes.
[[noreturn]] void refuse(const std::string& value, const Site& site) {
    char limit[16];
    std::snprintf(limit, sizeof limit, "%g", double(kMaxKeyingShiftHz));
    raiseError(RunTimeError::IllegalFunctionCall,
               std::string(kVariable) + "=" + value + " is not accepted; use " + kOnOff + ", " + kFskPrefix + "S or " +
                   kDfcwPrefix + "S, S the shift at the antenna in Hz, above 0 and up to " + limit + ", or " +
                   kWsprPrefix + "CALL:LOCATOR:DBM[:N]",
               site);
}

const char* modeName(KeyingMode mode) { return mode == KeyingMode::Fsk ? "FSK" : "DFCW"; }

}  // namespace

// Only the text is judged here; whether the tone output can make the shift is for chooseKeying. An
// empty value and "onoff" both give the default Keying. Prefixes are matched in lower case only,
// so "fsk:0.5" gives Fsk with 0.5 Hz while "FSK:0.5" is refused.
Keying parseKeying(const std::string& value, const Site& site) {
    Keying keying;
    if (value.empty() || value == kOnOff) return keying;
    if (value.starts_with(kWsprPrefix)) return parseWsprKeying(value, value.substr(std::string(kWsprPrefix).size()), site);
    std::string number;
    if (value.starts_with(kFskPrefix)) {
        keying.mode = KeyingMode::Fsk;
        number = value.substr(std::string(kFskPrefix).size());
    } else if (value.starts_with(kDfcwPrefix)) {
        keying.mode = KeyingMode::Dfcw;
        number = value.substr(std::string(kDfcwPrefix).size());
    } else {
        refuse(value, site);
    }
    if (!plainDecimal(number)) refuse(value, site);
    const double shift = std::strtod(number.c_str(), nullptr);
    // Refuses "0" and "0.0", which pass the digit test. The comparison is made before narrowing to
    // float, so a digit string too long for a double, which strtod turns into infinity, is caught
    // by the upper limit.
    if (!(shift > 0) || shift > kMaxKeyingShiftHz) refuse(value, site);
    keying.shiftHz = static_cast<float>(shift);
    return keying;
}

void chooseKeying(BeaconState& state) {
    const char* value = std::getenv(kVariable);
    state.keying = parseKeying(value ? value : "");
    // On-off keying never shifts the tone, so it is accepted with any output. For the other modes
    // a resolution of 0 marks an output that cannot shift.
    if (state.keying.mode == KeyingMode::OnOff || toneShiftResolution() > 0) return;
    std::string outputs;
    for (const std::string& name : backend::shiftingToneChoiceNames())
        outputs += (outputs.empty() ? "LF_TONE=" : " or LF_TONE=") + name;
    raiseError(RunTimeError::DeviceUnavailable,
               std::string(kVariable) + "=" + value +
                   ": this tone output cannot shift the reference by a fraction of a hertz; use " + outputs);
}

void checkKeyingRatio(const BeaconState& state, const Site& site) {
    if (state.keying.mode == KeyingMode::OnOff) return;
    // A programmable PLL passes whatever the ratio is now. Otherwise the ratio must be above 0,
    // since updateKeyingShift divides by it.
    if (compareValues(state.pllMode, pll::kModeProgrammable) == 0 || state.divisionRatio > 0) return;
    const char* value = std::getenv(kVariable);
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%g", double(state.divisionRatio));
    raiseError(RunTimeError::IllegalFunctionCall,
               std::string(kVariable) + "=" + (value ? value : "") + " needs a ratio to shift by, but LFKY.CFG gives a fixed ratio of " +
                   ratio + "; set the PLL's fixed ratio there, or use " + kVariable + "=" + kOnOff,
               site);
}

void updateKeyingShift(BeaconState& state) {
    Keying& keying = state.keying;
    // Cleared first, so that the early return for an unusable ratio or resolution leaves no shift
    // from an earlier frequency.
    keying.toneShiftHz = 0;
    if (keying.mode == KeyingMode::Wspr) updateWsprShift(state);
    if (keying.mode == KeyingMode::OnOff || keying.mode == KeyingMode::Wspr) return;
    // The PLL multiplies the tone by the ratio: S at the antenna is S / ratio
    // of the tone, in the output's own steps. A ratio of 0 (typed for fixed
    // hardware) makes no frequency to shift.
    const double resolution = toneShiftResolution();
    if (!(state.divisionRatio > 0) || !(resolution > 0)) return;
    // Rounded to whole steps of the output: 1 Hz at a ratio of 10 is 0.1 Hz of tone, and with
    // steps of 0.03 Hz that is 3.33 steps, rounded to 3, giving 0.09 Hz. Anything under half a
    // step becomes 0.
    keying.toneShiftHz = std::round(double(keying.shiftHz) / state.divisionRatio / resolution) * resolution;
}

// For FSK and DFCW the shift shown is the one obtained after rounding, multiplied back to the
// antenna, not the one asked for: the 0.09 Hz above at a ratio of 10 reads 0.9 Hz. Call
// updateKeyingShift first, or the figure is out of date.
std::string keyingNotice(const BeaconState& state) {
    const Keying& keying = state.keying;
    if (keying.mode == KeyingMode::OnOff) return {};
    if (keying.mode == KeyingMode::Wspr) return wsprNotice(state);
    char text[96];
    std::snprintf(text, sizeof text, "%s keying: %s %.1f Hz above %.1f Hz", modeName(keying.mode),
                  keying.mode == KeyingMode::Fsk ? "marks" : "dashes", keying.toneShiftHz * state.divisionRatio,
                  double(state.actualHz));
    return text;
}

// Takes the tone back to the unshifted reference as of now, then writes the key-up byte. On-off
// keying has no shift to undo and returns without touching the port.
void restKeying(const BeaconState& state) {
    if (state.keying.mode == KeyingMode::OnOff) return;
    shiftTone(0, clock().monotonic());
    writeKey(state, state.keyUpValue);
}

}  // namespace lf::beacon
