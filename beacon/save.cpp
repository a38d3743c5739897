// The save command: LFKY.CFG rewritten from the current settings.
#include <variant>
#include <vector>

#include "beacon/beacon.h"
#include "beacon/config_record.h"
#include "beacon/dialog.h"
#include "services/console/prompt_input.h"
#include "services/files/file_table.h"
#include "services/files/records.h"

namespace lf::beacon {

namespace {

constexpr char kQuote = '"';
constexpr char kEndOfData = '\x1A';  // Ctrl-Z: reading stops there

}  // namespace

void saveDialog(BeaconState& state) {
    printLine("Save this configuration to disk?  LFKY.CFG file will be overwritten.");
    Text answer;
    promptInput("Y for yes   ", PromptMode::PlainSameLine, {answer});
    if (!isYesAnswer(answer)) return;
    // A quote would end the identifier's quoted item early, and every later
    // item would read back one place off: keep the old file instead.
    if (state.identifier.find(kQuote) != Text::npos) {
        printLine("");
        printLine("Identifier contains a double quote -- LFKY.CFG not saved");
        return;
    }
    // A Ctrl-Z would end the file's data inside the identifier, and the next
    // start-up would stop with "Input past end of file".
    if (state.identifier.find(kEndOfData) != Text::npos) {
        printLine("");
        printLine("Identifier contains a Ctrl-Z -- LFKY.CFG not saved");
        return;
    }
    std::vector<RecordItem> record;
    for (const ConfigurationItem& item : kConfigurationRecord)
        std::visit([&](auto field) { record.emplace_back(state.*field); }, item);
    openTextFile(kConfigurationFile, kConfigurationFileNumber, FileMode::Output);
    writeRecord(kConfigurationFileNumber, record);
    closeTextFile(kConfigurationFileNumber);
    printLine("");
    printLine("LFKY.CFG file updated");
    printLine("");
}

}  // namespace lf::beacon
