/*
 * Checks the text of each error kind and the call site that a raised error carries. raiseError
 * records where it was called, raisedBy catches the error so that its kind and site can be read,
 * and the site prints as an address of two hexadecimal groups. The offset is the source line of
 * the call, so the layout of the lines in these tests matters.
 */
#include <gtest/gtest.h>

#include "tests/support/run_time_error.h"

#include "services/ground/run_time_error.h"

namespace lf {
namespace {

TEST(RunTimeErrors, EveryKindHasItsMessage) {
    const struct {
        RunTimeError error;
        const char* message;
    } cases[] = {
        {RunTimeError::IllegalFunctionCall, "Illegal function call"},
        {RunTimeError::Overflow, "Overflow"},
        {RunTimeError::OutOfMemory, "Out of memory"},
        {RunTimeError::DivisionByZero, "Division by zero"},
        {RunTimeError::TypeMismatch, "Type mismatch"},
        {RunTimeError::OutOfStringSpace, "Out of string space"},
        {RunTimeError::DeviceTimeout, "Device timeout"},
        {RunTimeError::DeviceFault, "Device fault"},
        {RunTimeError::OutOfPaper, "Out of paper"},
        {RunTimeError::BadFileNameOrNumber, "Bad file name or number"},
        {RunTimeError::FileNotFound, "File not found"},
        {RunTimeError::BadFileMode, "Bad file mode"},
        {RunTimeError::FileAlreadyOpen, "File already open"},
        {RunTimeError::DeviceIoError, "Device I/O error"},
        {RunTimeError::DiskFull, "Disk full"},
        {RunTimeError::InputPastEndOfFile, "Input past end of file"},
        {RunTimeError::BadFileName, "Bad file name"},
        {RunTimeError::TooManyFiles, "Too many files"},
        {RunTimeError::DeviceUnavailable, "Device unavailable"},
        {RunTimeError::PermissionDenied, "Permission denied"},
        {RunTimeError::DiskNotReady, "Disk not ready"},
        {RunTimeError::DiskMediaError, "Disk-media error"},
        {RunTimeError::PathFileAccessError, "Path/File access error"},
        {RunTimeError::PathNotFound, "Path not found"},
    };
    for (const auto& c : cases) EXPECT_STREQ(errorMessage(c.error), c.message);
    // 99 stands for a value outside the listed kinds, which must still give a text.
    EXPECT_STREQ(errorMessage(static_cast<RunTimeError>(99)), "Unprintable error");
}

TEST(RunTimeErrors, ReportNamesTheCallersLineAsFourHexDigitGroups) {
    // The raising call has to stay on the very next line; a line put between the two breaks the
    // offset check.
    const int line = __LINE__ + 1;
    const auto e = test::raisedBy([] { raiseError(RunTimeError::Overflow); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->error(), RunTimeError::Overflow);
    EXPECT_EQ(e->site().offset, line);
    const std::string text = e->site().text();
    ASSERT_EQ(text.size(), 9u);
    EXPECT_EQ(text[4], ':');
    // Digits and upper-case letters only, at every place but the colon at index 4.
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 8u}) EXPECT_TRUE(std::isxdigit(text[i]) && !std::islower(text[i]));
    EXPECT_EQ((CallSite{0xBEEF, 0x12}).text(), "BEEF:0012");
}

TEST(RunTimeErrors, SameCallSiteGivesSameAddressAcrossCalls) {
    // One lambda is called twice so that both errors come from the same source line; two lambdas
    // on separate lines would have different offsets.
    auto fail = [] { raiseError(RunTimeError::DiskFull); };
    const auto first = test::raisedBy(fail), second = test::raisedBy(fail);
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->site().text(), second->site().text());
}

}  // namespace
}  // namespace lf
