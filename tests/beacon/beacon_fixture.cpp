#include "tests/beacon/beacon_fixture.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "services/files/file_table.h"

namespace lf::beacon::test {

namespace {
constexpr long kHundredthsPerDay = 86400L * 100;
}

TimeOfDay SteppingClock::timeOfDay() {
    const long t = now % kHundredthsPerDay;
    now = (now + step) % kHundredthsPerDay;
    return TimeOfDay{static_cast<int>(t / 360000), static_cast<int>(t / 6000 % 60), static_cast<int>(t / 100 % 60),
                     static_cast<int>(t % 100)};
}

void WriteRecorder::portWritten(double, std::uint16_t address, std::uint8_t value) {
    writes.emplace_back(address, value);
    if (onWrite) onWrite(address, value);
}

std::vector<std::uint8_t> WriteRecorder::valuesAt(std::uint16_t address) const {
    std::vector<std::uint8_t> values;
    for (const auto& [a, v] : writes) {
        if (a == address) values.push_back(v);
    }
    return values;
}

void BeaconTest::SetUp() {
    oldDirectory_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "lfbeacon-XXXXXX").string();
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
    clearScreen();

    // The beacon as it stands after start-up; the suites set delays of their own.
    setDefaults(state);
    fillCodeTable(state);
    state.ratioLow = 128;
    state.ratioHigh = 255;
    state.timing.loopSeconds = 0.01f;
    state.timing.lookupSeconds = 0;
}

void BeaconTest::TearDown() {
    toneDriver().stop();
    closeAllFilesAtExit();
    keyboard().flush();
    installClock(nullptr);
    std::filesystem::current_path(oldDirectory_);
    std::filesystem::remove_all(directory_);
}

std::vector<std::string> BeaconTest::screenRows() {
    std::vector<std::string> rows;
    for (int r = 1; r <= Screen::kRows; ++r) rows.push_back(screen().rowTrimmed(r));
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
}

void BeaconTest::writeFile(const std::string& name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary);
    out << bytes;
}

std::string BeaconTest::readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace lf::beacon::test
