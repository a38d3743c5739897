// The modes the program's terminal runs in.
#include <gtest/gtest.h>

#include <termios.h>

#include <cstring>

#include "services/console/raw_modes.h"

namespace lf {
namespace {

// Runs makeRawModes on a termios with all bits set, so that a flag it leaves uncleared shows up in
// the checks. VMIN 1 with VTIME 0 makes a read wait for one byte, with no timer.
TEST(RawModes, EveryKeyArrivesAsItsByteAndOutputAsWritten) {
    struct termios modes;
    std::memset(&modes, 0xFF, sizeof modes);
    makeRawModes(modes);
    EXPECT_FALSE(modes.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF));
    EXPECT_FALSE(modes.c_oflag & OPOST);
    EXPECT_FALSE(modes.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN));
    EXPECT_EQ(modes.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(modes.c_cc[VMIN], 1);
    EXPECT_EQ(modes.c_cc[VTIME], 0);
    EXPECT_TRUE(modes.c_cflag & CREAD) << "what raw mode is not about stays";
}

}  // namespace
}  // namespace lf
