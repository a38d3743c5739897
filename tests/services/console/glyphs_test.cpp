// The PC's characters as the terminal shows them.
#include <gtest/gtest.h>

#include "services/console/glyphs.h"

namespace lf {
namespace {

TEST(Glyphs, CodePage437IncludingControlSymbols) {
    EXPECT_EQ(glyphUtf8('A'), "A");
    EXPECT_EQ(glyphUtf8(' '), " ");
    EXPECT_EQ(glyphUtf8(0), " ");
    EXPECT_EQ(glyphUtf8(255), " ");
    EXPECT_EQ(glyphUtf8(1), "\u263A");    // smiling face
    EXPECT_EQ(glyphUtf8(7), "\u2022");    // bullet
    EXPECT_EQ(glyphUtf8(27), "\u2190");   // left arrow
    EXPECT_EQ(glyphUtf8(127), "\u2302");  // house
    EXPECT_EQ(glyphUtf8(128), "\u00C7");
    EXPECT_EQ(glyphUtf8(176), "\u2591");
    EXPECT_EQ(glyphUtf8(201), "\u2554");
    EXPECT_EQ(glyphUtf8(219), "\u2588");
    EXPECT_EQ(glyphUtf8(225), "\u00DF");
    EXPECT_EQ(glyphUtf8(254), "\u25A0");
}

}  // namespace
}  // namespace lf
