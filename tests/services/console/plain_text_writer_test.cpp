// The screen as plain text, for runs without a terminal.
#include <gtest/gtest.h>

#include <string>

#include "services/console/plain_text_writer.h"
#include "tests/services/console/write_capture.h"

namespace lf {
namespace {

using test::WriteCapture;

TEST(PlainText, CharactersLineEndsGlyphsAndBell) {
    WriteCapture capture;
    PlainTextWriter writer(capture.fd());
    Screen screen;
    screen.setObserver(&writer);
    for (char c : std::string("ab\r\n")) screen.putChar(static_cast<std::uint8_t>(c));
    screen.putChar(200);
    screen.putChar(1);
    screen.putChar(7);
    screen.putChar(9);
    screen.putChar(30);  // cursor moves are not shown
    screen.putChar('z');
    // Whole lines only: a log gets no line in pieces.
    EXPECT_EQ(capture.all(), "ab\n\n");
    writer.flush();  // before a wait for keys, and at the end
    EXPECT_EQ(capture.all(), "\u255A\u263A\a      z");

    screen.putChar('y');
    screen.putChar(12);  // a clear ends a started line
    screen.clearScreen();
    EXPECT_EQ(capture.all(), "y\n");

    for (int i = 0; i < 81; ++i) screen.putChar('w');  // the wrap is a line end too
    EXPECT_EQ(capture.all(), std::string(80, 'w') + "\n");
    writer.flush();
    EXPECT_EQ(capture.all(), "w");
    writer.flush();
    EXPECT_EQ(capture.all(), "");
    screen.setObserver(nullptr);
}

}  // namespace
}  // namespace lf
