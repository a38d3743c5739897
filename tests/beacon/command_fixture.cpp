#include "tests/beacon/command_fixture.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "services/files/textfile.h"

namespace lf::beacon::test {

std::string ScreenHistory::text() const {
    std::vector<std::string> rows;
    for (const auto& row : rows_) rows.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    std::string joined;
    for (std::size_t i = 0; i < rows.size(); ++i) joined += (i ? "\n" : "") + rows[i];
    return joined;
}

void CommandTest::SetUp() {
    oldDirectory_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "lfcmd-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    std::filesystem::current_path(directory_);

    installClock(&clock);
    auto bus = std::make_unique<PortBus>();
    auto rec = std::make_unique<WriteRecorder>();
    recorder = rec.get();
    bus->addObserver(std::move(rec));
    auto sim = std::make_unique<SimulatedPc>();
    pc = sim.get();
    bus->addDevice(std::move(sim));
    installPortBus(std::move(bus));
    auto manual = std::make_unique<ManualTicker>(toneDriver());
    ticker = manual.get();
    toneDriver().setTicker(std::move(manual));

    keyboard().setSource(std::make_unique<ScriptEnd>());
    keyboard().flush();
    screen().setObserver(&history);
    clearScreen();
    history.screensBeforeClear.clear();

    // The beacon as it stands after start-up, with delays short enough that
    // sending a character takes no noticeable time.
    fillCodeTable(state);
    state.ratioLow = 128;
    state.ratioHigh = 255;
    state.timing.loopSeconds = 0.01f;
    state.timing.lookupSeconds = 0;
    state.timing.dotLoops = 1;
    state.timing.charGapLoops = 1;
    state.timing.wordGapLoops = 1;
    recorder->writes.clear();
}

void CommandTest::TearDown() {
    screen().setObserver(nullptr);
    toneDriver().stop();
    closeAllFilesAtExit();
    keyboard().flush();
    installClock(nullptr);
    std::filesystem::current_path(oldDirectory_);
    std::filesystem::remove_all(directory_);
}

CommandOutcome CommandTest::command(const std::string& keys) {
    keyboard().pushText(keys);
    return pollCommand(state);
}

std::vector<std::string> CommandTest::screenRows() {
    std::vector<std::string> rows;
    for (int r = 1; r <= Screen::kRows; ++r) rows.push_back(screen().rowTrimmed(r));
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
}

std::vector<std::string> CommandTest::firstRows(std::size_t count) {
    std::vector<std::string> rows;
    for (int r = 1; r <= static_cast<int>(count); ++r) rows.push_back(screen().rowTrimmed(r));
    return rows;
}

bool CommandTest::allKeysUsed() {
    Key key;
    return !keyboard().take(key);
}

void CommandTest::writeFile(const std::string& name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary);
    out << bytes;
}

std::string CommandTest::readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool CommandTest::fileExists(const std::string& name) { return std::filesystem::exists(name); }

}  // namespace lf::beacon::test
