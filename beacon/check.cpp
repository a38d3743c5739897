// lfbeacon --check: the station as a start-up would meet it, without keying.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "beacon/beacon.h"
#include "services/device/ports.h"
#include "services/files/fileops.h"
#include "services/ground/numeric.h"
#include "services/runtime/report.h"

namespace lf::beacon {

namespace {

std::string number(const char* format, double value) {
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string hexByte(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02Xh", value & 0xFF);
    return text;
}

std::string hexPort(float address) {
    char text[8];
    std::snprintf(text, sizeof text, "%Xh", unsigned(roundToWord(address)));
    return text;
}

// Whole lines on standard output, however long (a device path, a file
// name): read by people and by grep, not kept on the 80-column screen.
void line(const std::string& text) { writeReportText(text + "\n"); }

}  // namespace

void checkStation(BeaconState& state) {
    // The start-up's own steps, in its order, with its refusals: only the
    // calibration (a second of busy loop that tells nothing of the station)
    // and everything that writes are left out.
    prepareStation(state);
    readStationFiles(state);
    setRatioRange(state);
    findRatioAndTone(state);
    updateKeyingShift(state);
    if (state.keying.mode == KeyingMode::Wspr) planWsprTransmission(state);

    line("LFKY.CFG in " + currentFolder() + " read.");
    line("Identifier: \"" + state.identifier + "\"");
    const char* messageFile = std::getenv(kMessageFileVariable);
    line(state.message.empty() && messageFile == nullptr ? std::string("Message: none at start-up (N or R sets one)")
         : messageFile != nullptr ? "Message (" + std::string(kMessageFileVariable) + "=" + messageFile + "): \"" +
                                        state.message + "\""
                                  : "Message: \"" + state.message + "\"");
    line("Speed: " + number("%g", state.wpm) + " WPM");
    line("Frequency: " + number("%g", state.desiredHz) + " Hz wanted, " + number("%.1f", state.actualHz) +
         " Hz actual");
    const bool fixed = compareValues(state.pllMode, pll::kModeFixed) == 0;
    line("Ratio: " + number("%g", state.divisionRatio) +
         (compareValues(state.pllMode, pll::kModeProgrammable) == 0
              ? ", programmable (" + number("%g", state.ratioLow) + " to " + number("%g", state.ratioHigh) + " tried)"
              : fixed ? std::string(", fixed") : std::string(", fixed (PLL mode ") + number("%g", state.pllMode) + ")"));
    line("Tone: " + number("%g", state.soundHz) + " Hz");
    const std::string keying = keyingNotice(state);
    line(keying.empty() ? std::string("Keying mode: on-off") : "Keying mode: " + keying);
    for (const std::string& note : wsprNotes(state)) line(note);
    line("Ports: ratio to " + hexPort(state.dataPort) + ", key on " + hexPort(state.controlPort) + " (down " +
         hexByte(state.keyDownValue) + ", up " + hexByte(state.keyUpValue) + ")");
    line(state.hardware);
    if (const char* trace = std::getenv("LF_TRACE"); trace != nullptr && *trace != '\0')
        line(std::string("Trace: ") + trace);
    if (const std::string notice = portNotice(); !notice.empty()) line(notice);
    if (!state.timingWarning.empty()) line(state.timingWarning);
    line("Check passed: a start-up here would key as above.");
}

}  // namespace lf::beacon
