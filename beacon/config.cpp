// Reading the configuration file at start-up.
#include <cstdint>

#include "beacon/beacon.h"
#include "services/device/numeric.h"
#include "services/files/textfile.h"
#include "services/runtime/error.h"

namespace lf::beacon {

namespace {

const Text kConfigurationFile = "LFKY.CFG";
constexpr std::int16_t kFileNumber = 1;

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

}  // namespace lf::beacon
