// Shared set-up of the console input tests: a clean screen that counts bells,
// and a keyboard whose keys come only from the test.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "services/console/console.h"
#include "services/console/number_text.h"
#include "services/console/number_syntax.h"
#include "services/console/prompt_input.h"
#include "services/console/screen.h"
#include "services/console/print.h"
#include "services/console/keyboard.h"
#include "tests/support/station.h"

namespace lf::test {

inline const Key kUp = Key::extended(72);
inline const Key kDown = Key::extended(80);
inline const Key kLeft = Key::extended(75);
inline const Key kRight = Key::extended(77);
inline const Key kHome = Key::extended(71);
inline const Key kEnd = Key::extended(79);
inline const Key kIns = Key::extended(82);
inline const Key kDel = Key::extended(83);
inline const Key kPageUp = Key::extended(73);
inline const Key kCtrlLeft = Key::extended(115);
inline const Key kCtrlRight = Key::extended(116);
inline const Key kCtrlEnd = Key::extended(117);
inline const Key kCtrlHome = Key::extended(119);
inline const Key kF1 = Key::extended(59);
inline const Key kShiftTab = Key::extended(15);
inline const Key kAltA = Key::extended(30);
inline const Key kAlt1 = Key::extended(120);
inline const Key kEsc = Key::character(27);
inline const Key kEnter = Key::character(13);
inline const Key kBackspace = Key::character(8);
inline const Key kTab = Key::character(9);
inline const Key kCtrlC = Key::character(3);
inline const Key kCtrlT = Key::character(20);

/// Counts what the tests look at besides the cells.
class RecordingObserver : public ScreenObserver {
public:
    void cellChanged(int, int, std::uint8_t) override {}
    void scrolledUp() override { ++scrolls; }
    void cleared(bool) override {}
    void cursorChanged(int, int, bool, CursorShape) override {}
    void bell() override { ++bells; }
    int bells = 0;
    int scrolls = 0;
};

/// A source with no more input: running out of keys ends the program in
/// order, so a test that types too little fails instead of hanging.
class EndedSource : public KeySource {
public:
    void pump(std::vector<Key>&) override {}
    bool wait(std::vector<Key>&, int) override { return false; }
};

/// Hands out one key per wait, as if typed while the editor waits, and notes
/// the cursor the user sees at each wait.
class TypistSource : public KeySource {
public:
    struct Seen {
        bool visible;
        CursorShape shape;
    };
    explicit TypistSource(std::vector<Key> keys, std::vector<Seen>* seen) : keys_(keys.begin(), keys.end()), seen_(seen) {}
    void pump(std::vector<Key>&) override {}
    bool wait(std::vector<Key>& out, int timeoutMs) override {
        if (keys_.empty()) return false;
        if (timeoutMs == 0) return true;  // nothing typed yet when only looked at
        if (seen_) seen_->push_back({screen().cursorVisible(), screen().cursorShape()});
        out.push_back(keys_.front());
        keys_.pop_front();
        return true;
    }

private:
    std::deque<Key> keys_;
    std::vector<Seen>* seen_;
};

class ConsoleInputTest : public ::testing::Test {
protected:
    // Also called by a test between its cases: a fresh screen, no keys.
    void SetUp() override {
        observer_.bells = 0;
        observer_.scrolls = 0;
        screen().setObserver(&observer_);
        clearScreen();
        screen().hideCursor();
        keyboard().setSource(std::make_unique<EndedSource>());
        keyboard().flush();
    }
    void TearDown() override {
        keyboard().flush();
        screen().setObserver(nullptr);
    }

    static void type(const std::string& text) { keyboard().pushText(text); }
    static void press(std::initializer_list<Key> keys) {
        for (const Key& k : keys) keyboard().push(k);
    }
    static std::string row(int r) { return screen().rowTrimmed(r); }

    // The bus and the tone a bell waits for; the keys come from an
    // EndedSource instead of the station's.
    SimulatedStation station_;
    RecordingObserver observer_;
};

}  // namespace lf::test
