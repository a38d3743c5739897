#include "beacon/key_up.h"

#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>

#include "beacon/beacon.h"
#include "beacon/config_record.h"
#include "services/device/choice/bus_choice.h"
#include "services/files/file_table.h"
#include "services/files/records.h"
#include "services/ground/numeric.h"
#include "services/ground/run_time_error.h"

namespace lf::beacon {

namespace {

// The items of LFKY.CFG as they stand: a file a start-up would refuse for one
// of its values (a speed, a frequency) still names the port and the key
// bytes, and those are all that is wanted here.
bool readStation(BeaconState& state) {
    try {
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
        }
        closeTextFile(kConfigurationFileNumber);
        return true;
    } catch (const ProgramError&) {
        closeAllFiles();
        return false;
    }
}

}  // namespace

int keyUpCommand() {
    const BeaconState defaults;
    backend::KeyUpStation station{{roundToWord(defaults.controlPort)}, static_cast<std::uint8_t>(defaults.keyUpValue),
                                  static_cast<std::uint8_t>(defaults.keyDownValue)};
    std::string first;
    BeaconState file;
    bool read = readStation(file);
    if (read) {
        try {
            station = {{roundToWord(file.controlPort)}, static_cast<std::uint8_t>(file.keyUpValue),
                       static_cast<std::uint8_t>(file.keyDownValue)};
        } catch (const ProgramError&) {
            read = false;  // a port no address can be
        }
    }
    if (!read) first = "LFKY.CFG cannot be read: the default port 37Ah and key-up byte 00h";
    std::vector<std::string> said = liftStationKey(station);
    if (!first.empty()) said.insert(said.begin(), first);
    for (const std::string& line : said) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace lf::beacon
