// The run-time error report line and the way last texts reach the screen.
#include "services/runtime/report.h"

#include <gtest/gtest.h>

#include <string>

#include "services/console/console.h"
#include "services/console/screen.h"
#include "services/ground/program_end.h"

namespace lf {
namespace {

TEST(Report, LineNamesErrorModuleAndAddressThenEndsWithAnError) {
    // Nine characters: the expected line has LONGNAME, the name cut to eight.
    setReportModuleName("LONGNAME9");
    ::testing::internal::CaptureStdout();
    try {
        runtimeErrorReport(RunTimeError::DiskFull, CallSite{0x12AB, 0x0034}, "no room on /tmp");
        // Reached only if the report returns, since a ProgramEnd leaves the block.
        ADD_FAILURE() << "the report must end the program";
    } catch (const ProgramEnd& end) {
        EXPECT_EQ(end.kind, EndKind::Error);
        EXPECT_EQ(end.status, kExitError);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\r\nDisk full in module LONGNAME at address 12AB:0034\r\nno room on /tmp\r\n");
    // A short name is filled with blanks to eight columns, so six blanks and the separating one
    // stand before "at".
    setReportModuleName("AB");
    ::testing::internal::CaptureStdout();
    // An empty detail adds no third line.
    writeReportLine(RunTimeError::DiskFull, CallSite{}, "");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\r\nDisk full in module AB       at address 0000:0000\r\n");
}

TEST(Report, SystemTextTakesCarriageReturnAndLineFeedApart) {
    Screen& s = screen();
    s.clearScreen();
    // The lone carriage return goes back to column 1 of the same row, so C overwrites A and gives
    // "CB"; the pair moves to row 2, where D leaves the cursor at column 2.
    writeSystemText("AB\rC\r\nD");
    EXPECT_EQ(s.rowTrimmed(1), "CB");
    EXPECT_EQ(s.rowTrimmed(2), "D");
    EXPECT_EQ(s.cursorRow(), 2);
    EXPECT_EQ(s.cursorColumn(), 2);
}

}  // namespace
}  // namespace lf
