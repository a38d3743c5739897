// The console devices as files: records shown on the screen, keys read
// as file bytes.
#include "services/console/keyboard.h"
#include "services/console/screen.h"
#include "tests/services/files/files_fixture.h"
#include "tests/support/run_time_error.h"
#include "tests/support/station.h"

namespace lf::test {
namespace {

using Rte = RunTimeError;

// Keys come only from the test: one read too many ends the program instead
// of waiting on the real standard input.
class ConsoleFileTest : public FilesTest {
protected:
    SimulatedStation station_;
};

TEST_F(ConsoleFileTest, ScreenDevicesShowTheRecord) {
    for (const char* name : {"SCRN:", "cons:", "CON"}) {
        SCOPED_TRACE(name);
        screen().clearScreen();
        writeFile(name, {Text("HI"), std::int16_t{5}});
        EXPECT_EQ(screen().rowTrimmed(1), "\"HI\",5");
        EXPECT_EQ(screen().cursorRow(), 2);
    }
    EXPECT_RUN_TIME_ERROR(openTextFile("SCRN:", 1, FileMode::Input), Rte::BadFileMode);
    EXPECT_TRUE(entries().empty());
}

TEST_F(ConsoleFileTest, KeyboardDevicesReadKeysUntilCtrlZ) {
    for (const char* name : {"KYBD:", "CONS:", "con"}) {
        SCOPED_TRACE(name);
        keyboard().flush();
        keyboard().pushText("\"A,B\",7\n");
        keyboard().push(Key::extended(72));  // Up: no character
        keyboard().pushText("X Y\n");
        keyboard().push(Key::character(0x1A));
        openTextFile(name, 1, FileMode::Input);
        EXPECT_EQ(readItemText(1), "A,B");
        EXPECT_EQ(readItemInteger(1), 7);
        EXPECT_EQ(readChars(5, 1), "X Y\r\n");  // Enter comes as CR LF
        EXPECT_TRUE(atEnd(1));
        closeTextFile(1);
    }
    EXPECT_RUN_TIME_ERROR(openTextFile("KYBD:", 1, FileMode::Output), Rte::BadFileMode);
}

}  // namespace
}  // namespace lf::test
