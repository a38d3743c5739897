#include "services/device/timer_8253.h"

#include <gtest/gtest.h>

namespace lf {
namespace {

TEST(TimerControlWord, DecodesChannelAccessAndModeWithTheModeAliases) {
    struct Case {
        std::uint8_t value;
        int channel;
        std::uint8_t access;
        std::uint8_t mode;
        bool programs;
    };
    const Case cases[] = {
        {0xB6, 2, 3, 3, true},   // the tone's own: channel 2, low then high, square wave
        {0x3E, 0, 3, 3, true},   // mode 7 is mode 3
        {0x9C, 2, 1, 2, true},   // mode 6 is mode 2, low byte only
        {0xA0, 2, 2, 0, true},   // high byte only
        {0x80, 2, 0, 0, false},  // counter latch
        {0xE8, 3, 2, 4, false},  // 8254 read-back
    };
    for (const Case& c : cases) {
        const TimerControlWord word = decodeTimerControl(c.value);
        EXPECT_EQ(word.channel, c.channel) << int(c.value);
        EXPECT_EQ(word.access, c.access) << int(c.value);
        EXPECT_EQ(word.mode, c.mode) << int(c.value);
        EXPECT_EQ(word.programs(), c.programs) << int(c.value);
    }
}

TEST(TimerCountLoader, LoadsByAccessModeAndAControlWordRestartsTheToggle) {
    TimerCountLoader loader;
    EXPECT_FALSE(loader.load(0x84));
    EXPECT_EQ(loader.load(0x03), 900);

    EXPECT_FALSE(loader.load(0x11));
    loader.program(timer8253::kAccessBoth);  // the held low byte is forgotten
    EXPECT_FALSE(loader.load(0x22));
    EXPECT_EQ(loader.load(0x33), 0x3322);

    loader.program(timer8253::kAccessLow);
    EXPECT_EQ(loader.load(0x12), 0x0012);
    loader.program(timer8253::kAccessHigh);
    EXPECT_EQ(loader.load(0x12), 0x1200);
}

}  // namespace
}  // namespace lf
