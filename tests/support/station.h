// The simulated station every test that drives the programs or the services
// stands on: a port bus of a SimulatedPc that records each write, a manual
// tone ticker, a time of day the test sets, and keys only the test types.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>  // before input.h, which needs it
#include <ostream>
#include <vector>

#include "services/console/keyboard.h"
#include "services/console/print.h"
#include "services/device/clock.h"
#include "services/device/ports.h"
#include "services/device/sim.h"
#include "services/device/tone.h"

namespace lf::test {

/// One port write. Equal when the same byte goes to the same port; when it
/// went (`tick`, fast ticks of the station's ticker) is asked separately.
struct PortWrite {
    std::uint16_t address;
    std::uint8_t value;
    std::uint64_t tick = 0;
    bool operator==(const PortWrite& o) const { return address == o.address && value == o.value; }
};

inline std::ostream& operator<<(std::ostream& out, const PortWrite& w) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X<-%02X", w.address, w.value);
    return out << text;
}

/// Time of day that moves on by `step` hundredths at every reading (0: it
/// stands); monotonic time runs in real time, but a sleep passes at once
/// (moves it on instead), so the keying's waits take no test time.
class SteppingClock : public Clock {
public:
    std::chrono::nanoseconds monotonic() override {
        return std::chrono::steady_clock::now().time_since_epoch() + slept;
    }
    void sleepUntil(std::chrono::nanoseconds deadline) override {
        if (const auto now = monotonic(); deadline > now) slept += deadline - now;
    }
    TimeOfDay timeOfDay() override;
    void set(int hours, int minutes, int seconds, int hundredths) {
        now = ((hours * 60L + minutes) * 60L + seconds) * 100L + hundredths;
    }
    void set(const TimeOfDay& t) { set(t.hours, t.minutes, t.seconds, t.hundredths); }
    long now = 12L * 3600 * 100;  // hundredths since midnight
    long step = 0;
    std::chrono::nanoseconds slept{0};
};

/// Keys come only from the test: polling finds none but the input goes on; a
/// wait for keys the test did not type ends the program (ProgramEnd), so a
/// test that types too little fails instead of hanging.
class ScriptedKeys : public KeySource {
public:
    void pump(std::vector<Key>&) override {}
    bool wait(std::vector<Key>&, int timeoutMs) override { return timeoutMs == 0; }
};

/// Installs the station for its lifetime: the process bus (any `front`
/// devices, then a SimulatedPc, then a recorder), a ManualTicker on the tone
/// driver, `clock` as the service clock, scripted keys, a cleared screen.
/// At the end the tone is stopped, the keys flushed, the system clock back,
/// and the bus one of a bare SimulatedPc, so no later write reaches the
/// machine or a recorder that is gone.
class SimulatedStation {
public:
    explicit SimulatedStation(std::vector<std::unique_ptr<PortDevice>> front = {});
    ~SimulatedStation();
    SimulatedStation(const SimulatedStation&) = delete;
    SimulatedStation& operator=(const SimulatedStation&) = delete;

    SimulatedPc& pc() { return *pc_; }
    ManualTicker& ticker() { return *ticker_; }

    /// The bytes written to `address`, in order.
    std::vector<std::uint8_t> valuesAt(std::uint16_t address) const;
    /// The writes to `address`, in order.
    std::vector<PortWrite> writesTo(std::uint16_t address) const;
    /// The writes recorded so far, and a fresh start.
    std::vector<PortWrite> take();

    SteppingClock clock;
    /// Every port write, in order.
    std::vector<PortWrite> writes;
    /// When set, sees each write as it comes (after it is recorded); dropped
    /// before the station's own end stops the tone.
    std::function<void(const PortWrite&)> onWrite;

private:
    class Recorder;
    SimulatedPc* pc_ = nullptr;
    ManualTicker* ticker_ = nullptr;
};

}  // namespace lf::test
