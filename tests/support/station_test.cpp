/*
 * Follows port writes through a station's life, from the hook and the recorded ticks to the state
 * after its end. The inner block matters: the last checks need the destructor to have run.
 */
#include "tests/support/station.h"

#include <gtest/gtest.h>

namespace lf::test {
namespace {

TEST(SimulatedStation, RecordsWritesWithTheirTickAndLeavesNoRecorderBehind) {
    {
        SimulatedStation station;
        EXPECT_EQ(&clock(), &station.clock);
        int seen = 0;
        station.onWrite = [&](const PortWrite&) { ++seen; };
        portWrite(0x378, 0x12);
        station.ticker().tick(5);
        portWrite(0x378, 0x34);
        portWrite(0x37A, 0x01);
        EXPECT_EQ(seen, 3);
        EXPECT_EQ(station.valuesAt(0x378), (std::vector<std::uint8_t>{0x12, 0x34}));
        const auto data = station.writesTo(0x378);
        ASSERT_EQ(data.size(), 2u);
        EXPECT_EQ(data[0].tick, 0u);
        EXPECT_EQ(data[1].tick, 5u);
        // Equality ignores the tick, so the write made at tick 5 matches an entry with the default
        // 0.
        EXPECT_EQ(station.take(), (std::vector<PortWrite>{{0x378, 0x12}, {0x378, 0x34}, {0x37A, 0x01}}));
        EXPECT_TRUE(station.writes.empty());
    }
    // The cast gives null for a clock of another type.
    EXPECT_EQ(dynamic_cast<SteppingClock*>(&clock()), nullptr) << "the system clock is back";
    portWrite(0x378, 0x56);  // reaches a bare simulated PC, no recorder that is gone
}

}  // namespace
}  // namespace lf::test
