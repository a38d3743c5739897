/*
 * Gives command tests a screen cleared in SetUp, an empty write log and a history of the screens
 * shown. The history stays attached as the screen's observer until TearDown, so a dialog's
 * intermediate screens are still there after the poll returns.
 */
#include "tests/beacon/command_fixture.h"

#include "services/console/keyboard.h"
#include "services/console/print.h"
#include "services/console/screen.h"

namespace lf::beacon::test {

std::string ScreenHistory::text() const {
    std::vector<std::string> rows;
    // For an all-blank row the search gives npos, and npos + 1 wraps to 0, so the row becomes
    // empty.
    for (const auto& row : rows_) rows.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    std::string joined;
    for (std::size_t i = 0; i < rows.size(); ++i) joined += (i ? "\n" : "") + rows[i];
    return joined;
}

void CommandFixture::SetUp() {
    BeaconFixture::SetUp();
    screen().setObserver(&history);
    clearScreen();
    history.screensBeforeClear.clear();
    // Delays short enough that sending a character takes no noticeable time.
    state.timing.dotLoops = 1;
    state.timing.charGapLoops = 1;
    state.timing.wordGapLoops = 1;
    station.writes.clear();
}

void CommandFixture::TearDown() {
    // Detached before the base teardown, so nothing done there is reported to the history.
    screen().setObserver(nullptr);
    BeaconFixture::TearDown();
}

CommandOutcome CommandFixture::command(const std::string& keys) {
    keyboard().pushText(keys);
    return pollCommand(state);
}

std::vector<std::string> CommandFixture::firstRows(std::size_t count) {
    std::vector<std::string> rows;
    for (int r = 1; r <= static_cast<int>(count); ++r) rows.push_back(screen().rowTrimmed(r));
    return rows;
}

bool CommandFixture::allKeysUsed() {
    Key key;
    return !keyboard().take(key);
}

}  // namespace lf::beacon::test
