// A beacon with scripted keys, a simulated PC, a settable time of day and a
// scratch working directory, for driving the command dialogs.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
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

/// Real monotonic time (the tone driver paces by it), settable time of day.
class SettableClock : public Clock {
public:
    std::chrono::nanoseconds monotonic() override {
        return std::chrono::steady_clock::now().time_since_epoch();
    }
    TimeOfDay timeOfDay() override { return now; }
    TimeOfDay now{12, 0, 0, 0};
};

/// Every port write, in order.
class WriteRecorder : public PortObserver {
public:
    void portWritten(double, std::uint16_t address, std::uint8_t value) override { writes.emplace_back(address, value); }
    std::vector<std::uint8_t> valuesAt(std::uint16_t address) const {
        std::vector<std::uint8_t> values;
        for (const auto& [a, v] : writes) {
            if (a == address) values.push_back(v);
        }
        return values;
    }
    std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
};

/// Scripted input: polling finds no key but the input goes on; a dialog that
/// waits for more keys than the test typed ends the program (ProgramEnd)
/// instead of waiting for ever.
class ScriptEnd : public KeySource {
public:
    void pump(std::vector<Key>&) override {}
    bool wait(std::vector<Key>&, int timeoutMs) override { return timeoutMs == 0; }
};

/// Keeps its own copy of the screen from the change notifications, so a test
/// can see what a dialog showed before it cleared the screen again.
class ScreenHistory : public ScreenObserver {
public:
    ScreenHistory() { blank(Screen::kRows); }
    void cellChanged(int row, int column, std::uint8_t code) override {
        rows_[static_cast<std::size_t>(row - 1)][static_cast<std::size_t>(column - 1)] = static_cast<char>(code);
    }
    void scrolledUp() override {
        for (std::size_t r = 0; r + 1 < Screen::kWindowRows; ++r) rows_[r] = rows_[r + 1];
        rows_[Screen::kWindowRows - 1] = std::string(Screen::kColumns, ' ');
    }
    void cleared(bool wholeScreen) override {
        screensBeforeClear.push_back(text());
        blank(wholeScreen ? Screen::kRows : Screen::kWindowRows);
    }
    void cursorChanged(int, int, bool, CursorShape) override {}
    void bell() override {}

    /// Rows without trailing blanks, joined by '\n', trailing empty rows dropped.
    std::string text() const;
    std::vector<std::string> screensBeforeClear;

private:
    void blank(int rows) {
        for (int r = 0; r < rows; ++r) rows_[static_cast<std::size_t>(r)] = std::string(Screen::kColumns, ' ');
    }
    std::array<std::string, Screen::kRows> rows_;
};

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Types `keys` ('\n' is Enter) and runs one command poll.
    CommandOutcome command(const std::string& keys);
    /// The screen as rows, trailing empty rows dropped.
    static std::vector<std::string> screenRows();
    /// The first `count` rows of the screen.
    static std::vector<std::string> firstRows(std::size_t count);
    /// True when every typed key was used by the dialog.
    static bool allKeysUsed();

    static void writeFile(const std::string& name, const std::string& bytes);
    static std::string readFile(const std::string& name);
    static bool fileExists(const std::string& name);

    BeaconState state;
    SettableClock clock;
    WriteRecorder* recorder = nullptr;
    SimulatedPc* pc = nullptr;
    ManualTicker* ticker = nullptr;
    ScreenHistory history;

private:
    std::filesystem::path oldDirectory_;
    std::filesystem::path directory_;
};

}  // namespace lf::beacon::test
