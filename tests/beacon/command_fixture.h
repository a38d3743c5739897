// The beacon fixture with typed keys and a history of the screens, for
// driving the command dialogs.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "services/console/screen.h"
#include "tests/beacon/beacon_fixture.h"

namespace lf::beacon::test {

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

class CommandFixture : public BeaconFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Types `keys` ('\n' is Enter) and runs one command poll.
    CommandOutcome command(const std::string& keys);
    /// The first `count` rows of the screen.
    static std::vector<std::string> firstRows(std::size_t count);
    /// True when every typed key was used by the dialog.
    static bool allKeysUsed();

    ScreenHistory history;
};

}  // namespace lf::beacon::test
