// Reading the configuration file: at start-up, and again on a reload.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>

#include "beacon/beacon.h"
#include "beacon/config_record.h"
#include "services/files/fileops.h"
#include "services/ground/numeric.h"
#include "services/files/file_table.h"
#include "services/files/records.h"
#include "services/ground/run_time_error.h"
#include "services/console/print.h"
#include "services/device/tone.h"

namespace lf::beacon {

namespace {

#ifndef LF_EXAMPLE_CONFIGURATION
#define LF_EXAMPLE_CONFIGURATION "examples/LFKY.CFG"
#endif

// The example a new station is sent to: the installed one, or, from a build
// that was never installed, the source tree's (when the build names it).
std::string exampleConfiguration() {
#ifdef LF_SOURCE_EXAMPLE_CONFIGURATION
    if (!readableFile(LF_EXAMPLE_CONFIGURATION) && readableFile(LF_SOURCE_EXAMPLE_CONFIGURATION))
        return LF_SOURCE_EXAMPLE_CONFIGURATION;
#endif
    return LF_EXAMPLE_CONFIGURATION;
}

// The second report line: a new station (an installed copy started in an
// empty folder) learns which file was looked for where, and where to find one.
std::string configurationHelp(RunTimeError error) {
    const std::string where = currentFolder();
    if (error == RunTimeError::FileNotFound)
        return "No LFKY.CFG in " + where + ": copy the example " + exampleConfiguration() + " there and edit it";
    // A file the program may not read is not one of the wrong format.
    if (const std::string problem = readPermissionProblem(kConfigurationFile); !problem.empty())
        return "LFKY.CFG in " + where + " cannot be read: " + problem + " for user " + realUserName();
    return "LFKY.CFG in " + where + " cannot be read; the example " + exampleConfiguration() + " shows its format";
}

std::string numberText(double value) {
    char text[48];
    if (value == std::floor(value) && std::fabs(value) < 1e15) std::snprintf(text, sizeof text, "%.0f", value);
    else std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// What writing the ratio and the ports and starting the tone would refuse,
// with the conversions they use.
void checkOutput(const BeaconState& state, const std::string& lead) {
    const auto convertible = [](auto convert) {
        try {
            convert();
            return true;
        } catch (const ProgramError&) {
            return false;
        }
    };
    if (!convertible([&] { (void)roundToInteger(state.divisionRatio); }))
        raiseError(RunTimeError::Overflow,
                   lead + "a ratio of " + numberText(state.divisionRatio) + ", which cannot be output (above 32767)");
    std::int16_t tone = 0;
    if (!convertible([&] { tone = roundToInteger(state.soundHz); }))
        raiseError(RunTimeError::Overflow,
                   lead + "a tone of " + numberText(state.soundHz) + " Hz, above the timer's 32767 Hz");
    if (!convertible([&] { checkToneFrequency(tone); }))
        raiseError(RunTimeError::IllegalFunctionCall, lead + "a tone of " + numberText(state.soundHz) +
                                                          " Hz, below the timer's " + std::to_string(kLowestToneHz) +
                                                          " Hz");
    for (const float address : {state.dataPort, state.controlPort}) {
        if (!convertible([&] { (void)roundToWord(address); }))
            raiseError(RunTimeError::Overflow,
                       "LFKY.CFG: the port address " + numberText(address) + " is beyond 65535");
    }
}

}  // namespace

void loadConfiguration(BeaconState& state) {
    // A missing file, a short record or an item out of its field's range ends
    // the start-up with the file service's report, before anything is keyed.
    openTextFile(kConfigurationFile, kConfigurationFileNumber, FileMode::Input);
    for (const ConfigurationItem& item : kConfigurationRecord) {
        std::visit(
            [&state](auto field) {
                using Value = std::remove_reference_t<decltype(state.*field)>;
                if constexpr (std::is_same_v<Value, Text>) state.*field = readItemText(kConfigurationFileNumber);
                else if constexpr (std::is_same_v<Value, float>) state.*field = readItemSingle(kConfigurationFileNumber);
                else state.*field = readItemInteger(kConfigurationFileNumber);
            },
            item);
        // A speed of 0 divides by zero in the timing, a negative or a huge
        // one keys with no delays at all and a tiny one keys nothing for
        // ever: refused like any other unusable item, before the items after
        // it are read.
        if (item == ConfigurationItem{&BeaconState::wpm} && !speedAccepted(state.wpm)) {
            raiseError(RunTimeError::IllegalFunctionCall, "LFKY.CFG: the code speed must be " + speedRangeText());
        }
    }
    closeTextFile(kConfigurationFileNumber);
}

bool speedAccepted(float wpm) {
    return compareValues(wpm, kSlowestWpm) >= 0 && compareValues(wpm, kFastestWpm) <= 0;
}

std::string speedRangeText() { return "from " + numberText(kSlowestWpm) + " to " + numberText(kFastestWpm) + " WPM"; }

void checkSettings(BeaconState& trial) {
    // The start-up writes the file's own ratio and starts its own tone before
    // the search; then the search's.
    checkOutput(trial, "LFKY.CFG: ");
    setRatioRange(trial);
    try {
        findRatioAndTone(trial);
    } catch (const ProgramError& e) {
        throw ProgramError(e.error(), e.site(),
                           "LFKY.CFG: the frequency search for " + numberText(trial.desiredHz) + " Hz fails");
    }
    checkOutput(trial, "LFKY.CFG: " + numberText(trial.desiredHz) + " Hz gives ");
}

bool peekConfiguredPorts(float& dataPort, float& controlPort) {
    BeaconState probe;
    try {
        loadConfiguration(probe);
        checkSettings(probe);
        // Nor for a station whose message file is missing: refused anyway.
        (void)readConfiguredMessage(probe);
    } catch (const ProgramError&) {
        // Not lost: the start-up's own reading meets the same fault in its
        // place and reports it.
        closeAllFiles();
        return false;
    }
    dataPort = probe.dataPort;
    controlPort = probe.controlPort;
    return true;
}

void loadStartConfiguration(BeaconState& state) {
    try {
        loadConfiguration(state);
    } catch (const ProgramError& e) {
        // The file service's report and call site stay; a reason already
        // given is not replaced.
        if (!e.detail().empty()) throw;
        throw ProgramError(e.error(), e.site(), configurationHelp(e.error()));
    }
}

}  // namespace lf::beacon
