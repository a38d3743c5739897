#include "tests/beacon/keying_fixture.h"

#include "services/device/clock.h"

namespace lf::beacon::test {

void KeyingFixture::SetUp() {
    BeaconFixture::SetUp();
    station.onWrite = [this](const PortWrite& w) {
        if (w.address == keyPort) log += std::to_string(w.value);
    };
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

    // Delays of a few passes, each count its own so the log tells them apart.
    state.timing.dotLoops = 2;
    state.timing.charGapLoops = 3;
    state.timing.wordGapLoops = 7;
    state.toneStartTime = timerSeconds();
}

void KeyingFixture::TearDown() {
    setCommandPollForTest({});
    setDelayObserverForTest({});
    BeaconFixture::TearDown();
}

void KeyingFixture::scriptPolls(std::vector<CommandOutcome> outcomes) {
    outcomes_.assign(outcomes.begin(), outcomes.end());
}

}  // namespace lf::beacon::test
