// Reading the configuration file: at start-up, and again on a reload.
#include <cstdint>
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
#include "services/runtime/service_notify.h"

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
        // A speed of 0 divides by zero in the timing and a negative one keys
        // with no delays at all: refused like any other unusable item, before
        // the items after it are read.
        if (item == ConfigurationItem{&BeaconState::wpm} && compareValues(state.wpm, 0) <= 0) {
            raiseError(RunTimeError::IllegalFunctionCall, "LFKY.CFG: the code speed must be above 0 WPM");
        }
    }
    closeTextFile(kConfigurationFileNumber);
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

namespace {

void printOwnLine(const std::string& line) {
    if (printPosition() > 0) printItem("", PrintSeparator::end);
    printItem(line.c_str(), PrintSeparator::end);
}

}  // namespace

void reloadConfiguration(BeaconState& state) {
    notifyReloading();
    BeaconState file;
    try {
        loadConfiguration(file);
    } catch (const ProgramError& e) {
        // The station stays on the air as it was; the operator reads why.
        closeAllFiles();
        // One line of the 80-column screen, so one line of the log.
        std::string reason = readPermissionProblem(kConfigurationFile);
        if (reason.empty()) reason = e.detail().empty() ? errorMessage(e.error()) : e.detail();
        printOwnLine("LFKY.CFG not reloaded: " + reason);
        reportServiceStatus(state, "READY=1\n");
        return;
    }
    // The devices were opened for the ports of the start-up, and a key byte
    // changed under a running transmitter could leave it keyed.
    const bool needsRestart = compareValues(file.controlPort, state.controlPort) != 0 ||
                              compareValues(file.dataPort, state.dataPort) != 0 ||
                              file.keyDownValue != state.keyDownValue || file.keyUpValue != state.keyUpValue;
    state.identifier = file.identifier;
    state.soundHz = file.soundHz;
    state.divisionRatio = file.divisionRatio;
    state.desiredHz = file.desiredHz;
    state.wpm = file.wpm;
    state.pllMode = file.pllMode;
    computeTiming(state);
    setRatioRange(state);
    synthSearch(state);
    printOwnLine("LFKY.CFG reloaded");
    if (needsRestart) printOwnLine("LFKY.CFG: new ports or key bytes take effect only after a restart");
    showConfiguration(state);
    reportServiceStatus(state, "READY=1\n");
}

}  // namespace lf::beacon
