#include "services/device/sim.h"

#include <gtest/gtest.h>

namespace lf {
namespace {

TEST(SimulatedPc, PowerOnState) {
    SimulatedPc pc;
    EXPECT_EQ(pc.read(port::kSpeaker), 0x30);
    EXPECT_EQ(pc.read(port::kPicMask), 0xB8);
    EXPECT_EQ(pc.timerChannel(0).mode, 3);
    EXPECT_EQ(pc.timerChannel(0).count, 0);
    EXPECT_EQ(pc.timerChannel(2).mode, 3);
}

TEST(SimulatedPc, TimerChannelsFollowControlWordAndByteToggle) {
    SimulatedPc pc;
    const Site site = Site::current();
    // Channel 2, lobyte/hibyte, mode 3, then 900 = 0384h.
    pc.write(port::kTimerControl, 0xB6, site);
    pc.write(port::kTimer2, 0x84, site);
    EXPECT_TRUE(!pc.timerChannel(2).lowByteNext);
    EXPECT_EQ(pc.timerChannel(2).count, 0);  // not loaded before the high byte
    pc.write(port::kTimer2, 0x03, site);
    EXPECT_EQ(pc.timerChannel(2).count, 900);
    EXPECT_EQ(pc.timerChannel(2).mode, 3);
    EXPECT_TRUE(pc.timerChannel(2).lowByteNext);

    // Channel 0 without a control word keeps its mode; 00h 08h = 2048.
    pc.write(port::kTimer0, 0x00, site);
    pc.write(port::kTimer0, 0x08, site);
    EXPECT_EQ(pc.timerChannel(0).count, 2048);
    EXPECT_EQ(pc.timerChannel(0).mode, 3);

    // A control word resets the toggle half-way through a count.
    pc.write(port::kTimer2, 0x11, site);
    pc.write(port::kTimerControl, 0xB6, site);
    pc.write(port::kTimer2, 0x22, site);
    pc.write(port::kTimer2, 0x33, site);
    EXPECT_EQ(pc.timerChannel(2).count, 0x3322);

    // Low byte only; high byte only; a latch command changes nothing.
    pc.write(port::kTimerControl, 0x94, site);  // channel 2, LSB, mode 2
    pc.write(port::kTimer2, 0x12, site);
    EXPECT_EQ(pc.timerChannel(2).count, 0x0012);
    EXPECT_EQ(pc.timerChannel(2).mode, 2);
    pc.write(port::kTimerControl, 0xAE, site);  // channel 2, MSB, mode 7 = mode 3
    pc.write(port::kTimer2, 0x12, site);
    EXPECT_EQ(pc.timerChannel(2).count, 0x1200);
    EXPECT_EQ(pc.timerChannel(2).mode, 3);
    pc.write(port::kTimerControl, 0x80, site);  // latch channel 2
    EXPECT_EQ(pc.timerChannel(2).mode, 3);
    EXPECT_EQ(pc.timerChannel(2).access, 2);
    EXPECT_EQ(pc.lastWritten(port::kTimerControl), 0x80);
}

TEST(SimulatedPc, KeepsTheLastByteOfAnyPort) {
    SimulatedPc pc;
    const Site site = Site::current();
    pc.write(0x378, 0x84, site);
    pc.write(0x37A, 0x05, site);
    pc.write(0xFFFF, 0x01, site);
    pc.write(port::kSpeaker, 0x33, site);
    EXPECT_EQ(pc.lastWritten(0x378), 0x84);
    EXPECT_EQ(pc.lastWritten(0x37A), 0x05);
    EXPECT_EQ(pc.lastWritten(0xFFFF), 0x01);
    EXPECT_EQ(pc.speakerPort(), 0x33);
    EXPECT_EQ(pc.read(0x37A), 0x05);
}

}  // namespace
}  // namespace lf
