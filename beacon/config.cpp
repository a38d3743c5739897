// Reading the configuration file at start-up.
#include <cstdint>

#include "beacon/beacon.h"
#include "services/files/fileops.h"
#include "services/ground/numeric.h"
#include "services/files/file_table.h"
#include "services/files/records.h"
#include "services/ground/run_time_error.h"

namespace lf::beacon {

namespace {

const Text kConfigurationFile = "LFKY.CFG";
constexpr std::int16_t kFileNumber = 1;

#ifndef LF_EXAMPLE_CONFIGURATION
#define LF_EXAMPLE_CONFIGURATION "examples/LFKY.CFG"
#endif

// The second report line: a new station (an installed copy started in an
// empty folder) learns which file was looked for where, and where to find one.
std::string configurationHelp(RunTimeError error) {
    const std::string where = currentFolder();
    if (error == RunTimeError::FileNotFound)
        return "No LFKY.CFG in " + where + ": copy the example " LF_EXAMPLE_CONFIGURATION " there and edit it";
    return "LFKY.CFG in " + where + " cannot be read; the example " LF_EXAMPLE_CONFIGURATION " shows its format";
}

}  // namespace

void loadConfiguration(BeaconState& state) {
    // A missing file, a short record or an item out of its field's range ends
    // the start-up with the file service's report, before anything is keyed.
    openTextFile(kConfigurationFile, kFileNumber, FileMode::Input);
    state.identifier = readItemText(kFileNumber);
    state.soundHz = readItemSingle(kFileNumber);
    state.divisionRatio = readItemSingle(kFileNumber);
    state.desiredHz = readItemSingle(kFileNumber);
    state.wpm = readItemSingle(kFileNumber);
    // A speed of 0 divides by zero in the timing and a negative one keys
    // with no delays at all: refused like any other unusable item.
    if (compareValues(state.wpm, 0) <= 0) {
        raiseError(RunTimeError::IllegalFunctionCall, "LFKY.CFG: the code speed must be above 0 WPM");
    }
    state.controlPort = readItemSingle(kFileNumber);
    state.dataPort = readItemSingle(kFileNumber);
    state.keyDownValue = readItemInteger(kFileNumber);
    state.keyUpValue = readItemInteger(kFileNumber);
    state.pllMode = readItemSingle(kFileNumber);
    closeTextFile(kFileNumber);
}

bool peekConfiguredPorts(float& dataPort, float& controlPort) {
    BeaconState probe;
    try {
        loadConfiguration(probe);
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
