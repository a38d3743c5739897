// Typed texts (message and identifier) and message files.
#include "beacon/beacon.h"
#include "beacon/dialog.h"
#include "services/console/print.h"
#include "services/console/prompt_input.h"
#include <cstdlib>
#include <string>

#include "services/files/file_table.h"
#include "services/files/fileops.h"
#include "services/files/records.h"

namespace lf::beacon {

namespace {

// The configuration file is opened under number 1 as well, so each must be closed before the other
// is opened.
constexpr std::int16_t kFileNumber = 1;
const Text kLineLead = " ";  // every entered line, and a file's text, starts with one space

}  // namespace

Text enterText(BeaconState&) {
    Text text;
    clearScreen();
    for (;;) {
        printLine("Enter text (up to three lines); use \\ instead of commas");
        Text line;
        promptInput("", PromptMode::PlainNewLine, {line});
        Text answer;
        promptInput("MORE? (Y FOR YES) ", PromptMode::PlainNewLine, {answer});
        if (isYesAnswer(answer)) {
            // A line followed by a yes is added even when empty, leaving just its space. "CQ" with
            // yes, then "TEST" with no, gives " CQ TEST".
            text = joinText(joinText(text, kLineLead), line);
            continue;
        }
        // An empty last line adds nothing, so entering nothing at all returns an empty text rather
        // than a single space.
        if (!line.empty()) text = joinText(joinText(text, kLineLead), line);
        return text;
    }
}

Text readMessageFile(const Text& name) {
    // Frees the number in case an earlier read failed before its own close.
    closeTextFile(kFileNumber);
    openTextFile(name, kFileNumber, FileMode::Input);
    // The file is taken as raw characters, line ends included; only the
    // quotes of the record format are dropped.
    Text text = kLineLead;
    // An empty file skips the loop, and the result is then the single leading space, not an empty
    // text.
    while (!atEnd(kFileNumber)) {
        const Text c = readChars(1, kFileNumber);
        if (c != "\"") text = joinText(text, c);
    }
    closeTextFile(kFileNumber);
    return text;
}

void readMessageDialog(BeaconState& state) {
    printLine("");
    Text name;
    promptInput("File name (include path if not in current directory)", PromptMode::QuestionNewLine, {name});
    // Assigned only once the whole file has been read; if the read throws, the previous message
    // stays.
    state.message = readMessageFile(name);
}

// False means only that the variable is not set. A file that is named but cannot be read throws
// instead, so callers cannot mistake it for no file.
bool readConfiguredMessage(BeaconState& state) {
    const char* name = std::getenv(kMessageFileVariable);
    if (name == nullptr) return false;
    try {
        state.message = readMessageFile(name);
    } catch (const ProgramError& e) {
        // The failure may have come between open and close, which would leave the number in use.
        closeAllFiles();
        // The file service's report stays; the second line names the file.
        std::string reason = readPermissionProblem(name);
        // The permission problem comes first as the most specific reason, then the error's own
        // detail, then the general text for its code.
        if (reason.empty()) reason = e.detail().empty() ? errorMessage(e.error()) : e.detail();
        throw ProgramError(e.error(), e.site(), std::string("message file ") + name + ": " + reason);
    }
    return true;
}

void readStartMessage(BeaconState& state) {
    try {
        (void)readConfiguredMessage(state);
    } catch (const ProgramError& e) {
        // This prefix must match, character for character, the one readConfiguredMessage puts
        // before its reason. It is cut off by length below, so that the longer wording with the
        // folder replaces it and only the reason is kept.
        const char* name = std::getenv(kMessageFileVariable);
        const std::string own = std::string("message file ") + (name ? name : "") + ": ";
        throw ProgramError(e.error(), e.site(),
                           std::string("The message file ") + (name ? name : "") + " (" + kMessageFileVariable +
                               ") in " + currentFolder() + " cannot be read: " + e.detail().substr(own.size()));
    }
}

void writeMessageDialog(BeaconState& state) {
    printLine("");
    Text answer;
    promptInput("Write current message to disk? (Y for yes)", PromptMode::PlainNewLine, {answer});
    if (!isYesAnswer(answer)) return;
    printLine("");
    Text name;
    promptInput("Enter filename", PromptMode::QuestionNewLine, {name});
    openTextFile(name, kFileNumber, FileMode::Output);
    // The message goes out as one item of one record; readMessageFile drops the format's quotes
    // when it is read back.
    writeRecord(kFileNumber, {RecordItem{state.message}});
    closeTextFile(kFileNumber);
}

}  // namespace lf::beacon
