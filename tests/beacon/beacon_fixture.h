// The ground both beacon suites stand on: a beacon as it is after start-up,
// on the simulated station, in a scratch working directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "beacon/beacon.h"
#include "services/device/sim.h"
#include "services/device/tone.h"
#include "tests/support/station.h"

namespace lf::beacon::test {

using lf::test::PortWrite;
using lf::test::SimulatedStation;
using lf::test::SteppingClock;

class BeaconFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Writes to `address`, in order.
    std::vector<std::uint8_t> writesTo(std::uint16_t address) const { return station.valuesAt(address); }
    /// Screen rows 1..25 without trailing blanks, trailing empty rows dropped.
    static std::vector<std::string> screenRows();
    static void writeFile(const std::string& name, const std::string& bytes);
    static std::string readFile(const std::string& name);

    SimulatedStation station;
    SteppingClock& clock = station.clock;
    SimulatedPc* pc = &station.pc();
    ManualTicker* ticker = &station.ticker();
    BeaconState state;

private:
    std::filesystem::path oldDirectory_;
    std::filesystem::path directory_;
};

}  // namespace lf::beacon::test
