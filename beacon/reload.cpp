// A reload of an unattended station (SIGHUP): checked at once, taken between
// two characters.
#include <string>
#include <variant>

#include "beacon/beacon.h"
#include "beacon/config_record.h"
#include "services/console/print.h"
#include "services/files/file_table.h"
#include "services/files/fileops.h"
#include "services/ground/numeric.h"
#include "services/ground/run_time_error.h"
#include "services/runtime/reload_verdict.h"
#include "services/runtime/service_notify.h"
#include "services/runtime/signal_watcher.h"

namespace lf::beacon {

namespace {

// The settings a checked reload puts in effect, held until the character
// being sent is done.
bool gChecked = false;
BeaconState gNext;
bool gNextMessage = false;  // whether gNext.message came from LF_MESSAGE_FILE

void printOwnLine(const std::string& line) {
    if (printPosition() > 0) printItem("", PrintSeparator::end);
    printItem(line.c_str(), PrintSeparator::end);
}

// One line of the 80-column screen, so one line of the log: why the files
// were refused.
std::string refusalLine(const ProgramError& e) {
    std::string reason = readPermissionProblem(kConfigurationFile);
    if (reason.empty()) reason = e.detail().empty() ? errorMessage(e.error()) : e.detail();
    const std::string own = "LFKY.CFG: ";
    if (reason.rfind(own, 0) == 0) reason.erase(0, own.size());
    return "LFKY.CFG not reloaded: " + reason;
}

}  // namespace

void checkReloadRequest(BeaconState& state) {
    if (!takeReloadRequest()) return;
    notifyReloading();
    // Everything of the running state, with the files' items over it: the
    // check sees what the station would run.
    BeaconState next = state;
    bool fromFile = false;
    try {
        BeaconState file;
        loadConfiguration(file);
        for (const ConfigurationItem& item : kConfigurationRecord)
            std::visit([&](auto field) { next.*field = file.*field; }, item);
        fromFile = readConfiguredMessage(next);
        checkKeyingRatio(next);
        checkSettings(next);
    } catch (const ProgramError& e) {
        // The station stays on the air as it was; the operator reads why.
        closeAllFiles();
        state.reloadRefusal = refusalLine(e);
        printOwnLine(state.reloadRefusal);
        publishReloadVerdict(false, state.reloadRefusal);
        reportServiceStatus(state, "READY=1\n");
        return;
    }
    gNext = std::move(next);
    gNextMessage = fromFile;
    gChecked = true;
    publishReloadVerdict(true, "LFKY.CFG accepted: it takes effect after the character being sent");
    reportServiceStatus(state, "READY=1\n");
}

bool applyCheckedReload(BeaconState& state) {
    if (!gChecked) return false;
    gChecked = false;
    // The devices were opened for the ports of the start-up, and a key byte
    // changed under a running transmitter could leave it keyed.
    const bool needsRestart = compareValues(gNext.controlPort, state.controlPort) != 0 ||
                              compareValues(gNext.dataPort, state.dataPort) != 0 ||
                              gNext.keyDownValue != state.keyDownValue || gNext.keyUpValue != state.keyUpValue;
    // In the shifting modes the carrier may be on between characters: the
    // ratio and the tone change with the key up.
    restKeying(state);
    state.identifier = gNext.identifier;
    state.soundHz = gNext.soundHz;
    state.divisionRatio = gNext.divisionRatio;
    state.desiredHz = gNext.desiredHz;
    state.wpm = gNext.wpm;
    state.pllMode = gNext.pllMode;
    if (gNextMessage) state.message = gNext.message;
    state.reloadRefusal.clear();
    computeTiming(state);
    setRatioRange(state);
    synthSearch(state);
    printOwnLine("LFKY.CFG reloaded");
    if (needsRestart) printOwnLine("LFKY.CFG: new ports or key bytes take effect only after a restart");
    return true;
}

}  // namespace lf::beacon
