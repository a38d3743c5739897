// The ground both beacon suites stand on: a beacon as it is after start-up,
// on a simulated PC with a recorded port bus, a settable time of day, a
// manual tone tick, scripted keys and a scratch working directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>  // before input.h, which needs it
#include <string>
#include <utility>
#include <vector>

#include "beacon/beacon.h"
#include "services/console/console.h"
#include "services/console/number_text.h"
#include "services/console/print.h"
#include "services/console/screen.h"
#include "services/console/number_syntax.h"
#include "services/console/prompt_input.h"
#include "services/console/keyboard.h"
#include "services/device/clock.h"
#include "services/device/ports.h"
#include "services/device/sim.h"
#include "services/device/tone.h"

namespace lf::beacon::test {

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

/// Every port write, in order; `onWrite`, when set, sees each one as it comes.
class WriteRecorder : public PortObserver {
public:
    void portWritten(double, std::uint16_t address, std::uint8_t value) override;
    /// Writes to `address`, in order.
    std::vector<std::uint8_t> valuesAt(std::uint16_t address) const;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
    std::function<void(std::uint16_t, std::uint8_t)> onWrite;
};

/// Scripted input: polling finds no key but the input goes on; a dialog that
/// waits for more keys than the test typed ends the program (ProgramEnd)
/// instead of waiting for ever.
class ScriptEnd : public KeySource {
public:
    void pump(std::vector<Key>&) override {}
    bool wait(std::vector<Key>&, int timeoutMs) override { return timeoutMs == 0; }
};

class BeaconTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Writes to `address`, in order.
    std::vector<std::uint8_t> writesTo(std::uint16_t address) const { return recorder->valuesAt(address); }
    /// Screen rows 1..25 without trailing blanks, trailing empty rows dropped.
    static std::vector<std::string> screenRows();
    static void writeFile(const std::string& name, const std::string& bytes);
    static std::string readFile(const std::string& name);

    BeaconState state;
    SteppingClock clock;
    WriteRecorder* recorder = nullptr;
    SimulatedPc* pc = nullptr;
    ManualTicker* ticker = nullptr;

private:
    std::filesystem::path oldDirectory_;
    std::filesystem::path directory_;
};

}  // namespace lf::beacon::test
