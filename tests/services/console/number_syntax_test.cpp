// The number syntax shared by answers, file items and numberValue.
#include <gtest/gtest.h>

#include <cfloat>
#include <string>

#include "services/console/number_syntax.h"
#include "tests/support/run_time_error.h"

namespace lf {
namespace {

// Tables of texts pin down one number syntax through two functions. numberValue returns the value
// in extended precision and raises a run time error for a misplaced type marker or a number out of
// range. scanNumber takes a start index and reports the end of the number, whether it had digits
// and the same two faults as flags, so its caller can decide what to do.
struct ValueCase {
    std::string text;
    Ext value;
};

TEST(NumberValue, ReadsEveryForm) {
    // Hexadecimal and octal values that fit 16 bits are read as signed 16-bit numbers, so &HFFFF
    // is -1, while &H10000 needs more bits and stays 65536; &HFFFFFFFF wraps the same way at 32
    // bits. Blanks and line ends are skipped inside decimals alone. A number too small to
    // represent becomes zero without an error.
    const ValueCase cases[] = {
        {"&H378", 888},
        {"&H078HH", 120},  // the scan stops at the H after 078
        {"&H037AH", 890},
        {"&H", 0},
        {"", 0},
        {"12abc", 12},
        {"abc", 0},
        {"&hff", 255},
        {"&HFFFF", -1},
        {"&H8000", -32768},
        {"&H7FFF", 32767},
        {"&H10000", 65536},
        {"&HFFFFFFFF", -1},
        {"&H80000000", -2147483648.0L},
        {"&H000000001", 1},  // leading zeros do not count against the eight digits
        {"&O17", 15},
        {"&o177777", -1},
        {"&17", 15},
        {"&19", 1},  // 9 is no octal digit
        {"&O", 0},
        {"&H 10", 0},  // no blanks inside hexadecimal numbers
        {"175 000", 175000},
        {" \t\n-1.5E2", -150},
        {"- 5", -5},
        {"1\r\n2 3", 123},
        {"1D3", 1000},
        {"1d-2", 0.01L},
        {"5E", 5},
        {"5E+", 5},
        {"1.2.3", 1.2L},
        {"+.5", 0.5L},
        {".", 0},
        {"-", 0},
        {"12%", 12},
        {"1E5&", 100000},
        {"&H10%", 16},
        {"2.5!", 2.5L},
        {"2.5#", 2.5L},
        {"1E-5000", 0},
    };
    for (const ValueCase& c : cases) EXPECT_EQ(numberValue(c.text), c.value) << '"' << c.text << '"';
}

TEST(NumberValue, DecimalsAreCorrectlyRoundedExtendedValues) {
    EXPECT_EQ(numberValue("0.1"), 0.1L);
    EXPECT_EQ(numberValue("175000.1"), 175000.1L);
    EXPECT_EQ(numberValue("1 234 567 890 123 456 789"), 1234567890123456789.0L);
    EXPECT_EQ(numberValue("3.14159265358979323846264338327950288"), 3.14159265358979323846264338327950288L);
    EXPECT_EQ(numberValue("1.7E308"), 1.7E308L);
}

struct FaultCase {
    std::string text;
    RunTimeError error;
};

TEST(NumberValue, MisplacedTypeMarkersAndHugeNumbersAreFatal) {
    // A % value must be whole and within -32768 to 32767, a & value whole and within 32 bits.
    // Decimals are limited to the range of a double although the result is extended: 1.7E308 is
    // accepted, 1.8E308 overflows.
    const FaultCase cases[] = {
        {"1.5%", RunTimeError::TypeMismatch},
        {"40000%", RunTimeError::TypeMismatch},
        {"-32769%", RunTimeError::TypeMismatch},
        {"2.5&", RunTimeError::TypeMismatch},
        {"3000000000&", RunTimeError::TypeMismatch},
        {"&H10000%", RunTimeError::TypeMismatch},
        {"1E400", RunTimeError::Overflow},
        {"-1.8E308", RunTimeError::Overflow},
        {"1E99999999999999999999", RunTimeError::Overflow},
        {"&H123456789", RunTimeError::Overflow},
        {"&O77777777777777", RunTimeError::Overflow},
    };
    for (const FaultCase& c : cases) EXPECT_RUN_TIME_ERROR((void)numberValue(c.text), c.error) << '"' << c.text << '"';
}

struct ScanCase {
    std::string text;
    std::size_t start;
    std::size_t end;
    bool hasDigits;
};

TEST(ScanNumber, EndsWhereTheNumberEnds) {
    // The end is an index into the whole text, not a length: "5, 0" scanned from 2 skips the blank
    // and ends at 4. Blanks after the number are left over, but an exponent letter without digits
    // is consumed, so "5Ex" ends at 2. A start beyond the text gives the text's length.
    const ScanCase cases[] = {
        {"12abc", 0, 2, true},
        {"5E", 0, 2, true},
        {"5Ex", 0, 2, true},
        {"175000 Hz", 0, 6, true},  // the blank inside is not part of it
        {"  7  ,", 0, 3, true},
        {"5,0", 2, 3, true},
        {"5, 0", 2, 4, true},
        {"5 %", 0, 1, true},  // a type marker must follow directly
        {"5%", 0, 2, true},
        {"&H", 0, 2, false},
        {"&H1G", 0, 3, true},
        {"&9", 0, 1, false},
        {"&X", 0, 0, false},
        {"-", 0, 1, false},
        {"%", 0, 0, false},  // no number, so no marker either
        {"", 0, 0, false},
        {"abc", 5, 3, false},
    };
    for (const ScanCase& c : cases) {
        const NumberScan s = scanNumber(c.text, c.start);
        EXPECT_EQ(s.end, c.end) << '"' << c.text << '"';
        EXPECT_EQ(s.hasDigits, c.hasDigits) << '"' << c.text << '"';
        EXPECT_FALSE(s.typeMismatch) << '"' << c.text << '"';
        EXPECT_FALSE(s.overflow) << '"' << c.text << '"';
    }
}

TEST(ScanNumber, ReportsFaultsWithoutRaising) {
    const NumberScan mismatch = scanNumber("1.5%,", 0);
    EXPECT_TRUE(mismatch.typeMismatch);
    // The end is valid despite the fault: index 4 is the comma, so the marker was consumed and
    // scanning can go on there.
    EXPECT_EQ(mismatch.end, 4u);
    const NumberScan huge = scanNumber("1E999 ,", 0);
    EXPECT_TRUE(huge.overflow);
    EXPECT_EQ(huge.end, 5u);
}

}  // namespace
}  // namespace lf
