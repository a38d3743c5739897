/*
 * Builds the simulated machine around each keyer test and takes it down again. SetUp moves into a
 * new scratch directory, installs the clock, port bus, tone ticker and empty keyboard, and then
 * fills in the beacon state. While a test runs, port writes pass through the recorder and delays
 * through an observer, and both append to one log, which therefore shows their relative order. The
 * command-poll hook answers from a queue that a test can fill beforehand. TearDown removes the
 * hooks before the objects they refer to disappear.
 */
#include "tests/beacon/core_fixture.h"

#include <cstdlib>
#include <fstream>

#include "services/files/textfile.h"

namespace lf::beacon::test {

namespace {
constexpr long kHundredthsPerDay = 86400L * 100;
}

// Returns the time before the step, then advances and wraps at 8,640,000 hundredths. With now at
// 8639980 and a step of 30 it gives 23:59:59.80, and the next reading is 0:00:00.10.
TimeOfDay SteppingClock::timeOfDay() {
    const long t = now % kHundredthsPerDay;
    now = (now + step) % kHundredthsPerDay;
    return TimeOfDay{static_cast<int>(t / 360000), static_cast<int>(t / 6000 % 60), static_cast<int>(t / 100 % 60),
                     static_cast<int>(t % 100)};
}

void CoreRecorder::portWritten(double, std::uint16_t address, std::uint8_t value) {
    writes.emplace_back(address, value);
    if (address == keyPort_) log_ += std::to_string(value);
}

void BeaconCoreTest::SetUp() {
    oldDirectory_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "lfcore-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    std::filesystem::current_path(directory_);

    installClock(&clock);
    auto bus = std::make_unique<PortBus>();
    auto rec = std::make_unique<CoreRecorder>(log, keyPort);
    // The raw pointer is taken before ownership moves to the bus, so it is valid only as long as
    // the bus keeps the recorder.
    recorder = rec.get();
    bus->addObserver(std::move(rec));
    auto sim = std::make_unique<SimulatedPc>();
    pc = sim.get();
    bus->addDevice(std::move(sim));
    installPortBus(std::move(bus));
    auto manual = std::make_unique<ManualTicker>(toneDriver());
    ticker = manual.get();
    toneDriver().setTicker(std::move(manual));
    keyboard().setSource(std::make_unique<NoKeys>());
    keyboard().flush();
    clearScreen();

    setDelayObserverForTest([this](float n) {
        log += "(";
        // Counts are whole numbers in these tests.
        log += std::to_string(static_cast<long>(n));
        log += ")";
    });
    setCommandPollForTest([this](BeaconState& s) {
        ++polls;
        polled += s.sender.current;
        if (outcomes_.empty()) return CommandOutcome::Continue;
        const CommandOutcome next = outcomes_.front();
        outcomes_.pop_front();
        return next;
    });

    // The beacon as it stands after start-up, with delays of a few passes.
    setDefaults(state);
    fillCodeTable(state);
    state.ratioLow = 128;
    state.ratioHigh = 255;
    state.timing.loopSeconds = 0.01f;
    state.timing.lookupSeconds = 0;
    state.timing.dotLoops = 2;
    state.timing.charGapLoops = 3;
    state.timing.wordGapLoops = 7;
    state.toneStartTime = timerSeconds();
}

void BeaconCoreTest::TearDown() {
    // Both hooks capture this fixture, so they are cleared before it is destroyed.
    setCommandPollForTest({});
    setDelayObserverForTest({});
    toneDriver().stop();
    closeAllFilesAtExit();
    keyboard().flush();
    installClock(nullptr);
    // The scratch directory is left before it is deleted.
    std::filesystem::current_path(oldDirectory_);
    std::filesystem::remove_all(directory_);
}

void BeaconCoreTest::scriptPolls(std::vector<CommandOutcome> outcomes) {
    outcomes_.assign(outcomes.begin(), outcomes.end());
}

std::vector<std::uint8_t> BeaconCoreTest::writesTo(std::uint16_t address) const {
    std::vector<std::uint8_t> values;
    for (const auto& [a, v] : recorder->writes) {
        if (a == address) values.push_back(v);
    }
    return values;
}

std::vector<std::string> BeaconCoreTest::screenRows() {
    std::vector<std::string> rows;
    for (int r = 1; r <= Screen::kRows; ++r) rows.push_back(screen().rowTrimmed(r));
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
}

void BeaconCoreTest::writeFile(const std::string& name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary);
    out << bytes;
}

}  // namespace lf::beacon::test
