// A beacon on a simulated PC with a stepping time of day, a manual tone tick,
// a scratch working directory and a log of key writes and delays, for driving
// the keyer's own routines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>  // before input.h, which needs it
#include <string>
#include <utility>
#include <vector>

#include "beacon/beacon.h"
#include "services/console/console.h"
#include "services/console/input.h"
#include "services/device/clock.h"
#include "services/device/ports.h"
#include "services/device/sim.h"
#include "services/device/tone.h"

namespace lf::beacon::test {

/// Time of day that moves on by `step` hundredths at every reading; real
/// monotonic time, which the tone driver's waits may use.
class SteppingClock : public Clock {
public:
    std::chrono::nanoseconds monotonic() override { return std::chrono::steady_clock::now().time_since_epoch(); }
    TimeOfDay timeOfDay() override;
    void set(int hours, int minutes, int seconds, int hundredths) {
        now = ((hours * 60L + minutes) * 60L + seconds) * 100L + hundredths;
    }
    long now = 12L * 3600 * 100;  // hundredths since midnight
    long step = 0;
};

/// Every port write, in order, and a shared log of key writes and delays.
class CoreRecorder : public PortObserver {
public:
    explicit CoreRecorder(std::string& log, std::uint16_t& keyPort) : log_(log), keyPort_(keyPort) {}
    void portWritten(double, std::uint16_t address, std::uint8_t value) override;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;

private:
    std::string& log_;
    std::uint16_t& keyPort_;
};

/// Scripted input has an end: nothing here waits for a key.
class NoKeys : public KeySource {
public:
    void pump(std::vector<Key>&) override {}
    bool wait(std::vector<Key>&, int) override { return false; }
};

class BeaconCoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Answers the command polls with `outcomes` in turn, then Continue; each
    /// poll notes the character just sent in `polled`.
    void scriptPolls(std::vector<CommandOutcome> outcomes);
    /// Writes to `address`, in order.
    std::vector<std::uint8_t> writesTo(std::uint16_t address) const;
    /// Screen rows 1..25 without trailing blanks, trailing empty rows dropped.
    static std::vector<std::string> screenRows();
    static void writeFile(const std::string& name, const std::string& bytes);

    BeaconState state;
    SteppingClock clock;
    CoreRecorder* recorder = nullptr;
    SimulatedPc* pc = nullptr;
    ManualTicker* ticker = nullptr;
    /// Key writes on `keyPort` as their byte, delays as "(n)", e.g. "5(2)0(2)".
    std::string log;
    std::uint16_t keyPort = 0x37A;
    std::string polled;
    int polls = 0;

private:
    std::deque<CommandOutcome> outcomes_;
    std::filesystem::path oldDirectory_;
    std::filesystem::path directory_;
};

}  // namespace lf::beacon::test
