/*
 * Swaps the process-wide tone ticker, clock, port bus and key source for simulated ones, and puts
 * a clock and bus without ties to the station back at the end. A port write travels over the bus
 * to the Recorder, which stamps it with the ticker's time, stores it and then calls the test's
 * hook.
 */
#include "tests/support/station.h"

#include <utility>

#include "services/console/console.h"

namespace lf::test {

namespace {
constexpr long kHundredthsPerDay = 86400L * 100;
}

TimeOfDay SteppingClock::timeOfDay() {
    const long t = now % kHundredthsPerDay;
    // The step applies to the next reading and wraps at midnight: from 8639999 a step of 1 leads
    // to 0.
    now = (now + step) % kHundredthsPerDay;
    // For example, 4500000 hundredths give 12 hours and 750 % 60 = 30 minutes.
    return TimeOfDay{static_cast<int>(t / 360000), static_cast<int>(t / 6000 % 60), static_cast<int>(t / 100 % 60),
                     static_cast<int>(t % 100)};
}

class SimulatedStation::Recorder : public PortObserver {
public:
    explicit Recorder(SimulatedStation& station) : station_(station) {}
    void portWritten(double, std::uint16_t address, std::uint8_t value) override {
        const PortWrite write{address, value, station_.ticker_ ? station_.ticker_->elapsed() : 0};
        station_.writes.push_back(write);
        if (station_.onWrite) station_.onWrite(write);
    }

private:
    SimulatedStation& station_;
};

SimulatedStation::SimulatedStation(std::vector<std::unique_ptr<PortDevice>> front) {
    // Ends any tone left over from before while its old ticker is still in place.
    toneDriver().stop();
    auto manual = std::make_unique<ManualTicker>(toneDriver());
    ticker_ = manual.get();
    toneDriver().setTicker(std::move(manual));

    installClock(&clock);
    auto bus = std::make_unique<PortBus>();
    for (auto& device : front) bus->addDevice(std::move(device));
    auto sim = std::make_unique<SimulatedPc>();
    pc_ = sim.get();
    bus->addDevice(std::move(sim));
    bus->addObserver(std::make_unique<Recorder>(*this));
    installPortBus(std::move(bus));

    keyboard().setSource(std::make_unique<ScriptedKeys>());
    // Drops keys that an earlier test left unread.
    keyboard().flush();
    clearScreen();
}

SimulatedStation::~SimulatedStation() {
    // The hook belongs to a test that is ending: the stop's writes are not its.
    onWrite = nullptr;
    toneDriver().stop();
    keyboard().flush();
    // `clock` is a member and about to go, so the service must let go of it first.
    installClock(nullptr);
    // Replacing the bus also parts with the Recorder, which holds a reference to this station.
    auto bus = std::make_unique<PortBus>();
    bus->addDevice(std::make_unique<SimulatedPc>());
    installPortBus(std::move(bus));
}

std::vector<std::uint8_t> SimulatedStation::valuesAt(std::uint16_t address) const {
    std::vector<std::uint8_t> values;
    for (const auto& w : writes) {
        if (w.address == address) values.push_back(w.value);
    }
    return values;
}

std::vector<PortWrite> SimulatedStation::writesTo(std::uint16_t address) const {
    std::vector<PortWrite> out;
    for (const auto& w : writes) {
        if (w.address == address) out.push_back(w);
    }
    return out;
}

// Empties the vector in place, so references to `writes` stay valid.
std::vector<PortWrite> SimulatedStation::take() { return std::exchange(writes, {}); }

}  // namespace lf::test
