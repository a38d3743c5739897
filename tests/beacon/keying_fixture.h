// The beacon fixture with a log of key writes and delays and scripted command
// polls, for driving the keyer's own routines.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "tests/beacon/beacon_fixture.h"

namespace lf::beacon::test {

class KeyingFixture : public BeaconFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Answers the command polls with `outcomes` in turn, then Continue; each
    /// poll notes the character just sent in `polled`.
    void scriptPolls(std::vector<CommandOutcome> outcomes);

    /// Key writes on `keyPort` as their byte, delays as "(n)", e.g. "5(2)0(2)".
    std::string log;
    std::uint16_t keyPort = 0x37A;
    std::string polled;
    int polls = 0;

private:
    std::deque<CommandOutcome> outcomes_;
};

}  // namespace lf::beacon::test
