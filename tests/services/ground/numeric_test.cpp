/*
 * Checks the arithmetic that works on extended-precision values and narrows them to integers,
 * words and singles. Rounding goes to the nearest value with ties to even, and the range is judged
 * after rounding, so values slightly outside a limit can still be accepted. Results that do not
 * fit, and NaN, raise Overflow; only a nonzero value divided by zero raises DivisionByZero. The
 * inputs are long double literals so that they reach the functions without first being rounded to
 * a shorter format.
 */
#include "services/ground/numeric.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "tests/support/run_time_error.h"

namespace lf {
namespace {

using test::errorOf;

// Shared by the integer and the word tests; 32 bits hold both -32768 and 0xFFFF.
struct RoundCase {
    Ext x;
    std::int32_t expected;
};

TEST(RoundToInteger, RoundsHalfToEvenWithinRange) {
    const RoundCase cases[] = {
        {2.5L, 2}, {3.5L, 4}, {-2.5L, -2}, {-3.5L, -4}, {0.5L, 0}, {1.5L, 2}, {2.4999L, 2},
        {32767.4L, 32767}, {-32768.5L, -32768}, {-32768.4L, -32768}, {-0.5L, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(roundToInteger(c.x), c.expected) << static_cast<double>(c.x);
}

TEST(RoundToInteger, OutsideRangeIsOverflow) {
    // The limits are not symmetric: 32767.5 ties to the even 32768 and is out, while -32768.5 ties
    // to -32768 and is still in.
    for (Ext x : {32767.5L, 32768.0L, -32768.6L, -32769.0L, 1e30L}) {
        EXPECT_EQ(errorOf([&] { roundToInteger(x); }), RunTimeError::Overflow) << static_cast<double>(x);
    }
    // NaN compares false with everything, so a check that only asks whether x is below or above
    // the limits would let it through.
    EXPECT_EQ(errorOf([] { roundToInteger(std::numeric_limits<Ext>::quiet_NaN()); }), RunTimeError::Overflow);
}

TEST(RoundToLong, RangeEdges) {
    EXPECT_EQ(roundToLong(2147483647.4L), 2147483647);
    EXPECT_EQ(roundToLong(-2147483648.5L), -2147483648LL);
    EXPECT_EQ(roundToLong(65535.5L), 65536);
    EXPECT_EQ(errorOf([] { roundToLong(2147483647.5L); }), RunTimeError::Overflow);
    EXPECT_EQ(errorOf([] { roundToLong(-2147483648.6L); }), RunTimeError::Overflow);
    // A single of 2^31 is the smallest duration that fails this way.
    EXPECT_EQ(errorOf([] { roundToLong(static_cast<float>(2147483648.0)); }), RunTimeError::Overflow);
}

TEST(RoundToWord, NegativeValuesWrapToTwosComplement) {
    // The accepted range joins the signed and the unsigned one, -32768 to 65535. A negative value
    // gets 65536 added: -1 becomes 0xFFFF and -32768 becomes 0x8000.
    const RoundCase cases[] = {
        {65535.4L, 0xFFFF}, {-1, 0xFFFF}, {-32768, 0x8000}, {-32768.5L, 0x8000}, {888, 0x378}, {0.5L, 0}, {1.5L, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(roundToWord(c.x), c.expected) << static_cast<double>(c.x);
}

TEST(RoundToWord, OutsideRangeIsOverflow) {
    for (Ext x : {65535.5L, 65536.0L, -32769.0L, -32768.6L}) {
        EXPECT_EQ(errorOf([&] { roundToWord(x); }), RunTimeError::Overflow) << static_cast<double>(x);
    }
}

TEST(FloorOf, WorksOnTheUnroundedExtendedValue) {
    // 0.7f is a little below 0.7, so 10 * 0.7f / 7 lies just below 1; rounded
    // to single it would be exactly 1.
    const Ext quotient = divide(Ext(0.7f) * 10, 7);
    ASSERT_LT(quotient, 1.0L);
    ASSERT_EQ(static_cast<float>(quotient), 1.0f);
    EXPECT_EQ(floorOf(quotient), 0.0L);
    // Floor goes towards minus infinity; cutting off the fraction would give 0 here.
    EXPECT_EQ(floorOf(-0.5L), -1.0L);
    EXPECT_EQ(floorOf(3.0L), 3.0L);
    // Rounding to tenths as the programs do it.
    EXPECT_EQ(toSingle(divide(floorOf(Ext(175000.09375f) * 10 + 0.5L), 10)), 175000.1f);
}

TEST(Divide, ZeroDivisorErrors) {
    EXPECT_EQ(errorOf([] { divide(1, 0); }), RunTimeError::DivisionByZero);
    EXPECT_EQ(errorOf([] { divide(-5, 0); }), RunTimeError::DivisionByZero);
    // Zero by zero is an invalid operation, not a division by zero, and is reported as Overflow.
    EXPECT_EQ(errorOf([] { divide(0, 0); }), RunTimeError::Overflow);
    EXPECT_STREQ(errorMessage(RunTimeError::DivisionByZero), "Division by zero");
    EXPECT_STREQ(errorMessage(RunTimeError::Overflow), "Overflow");
    EXPECT_EQ(divide(1193180, 1325), 1193180.0L / 1325.0L);
    EXPECT_EQ(errorOf([] { divide(LDBL_MAX, 0.5L); }), RunTimeError::Overflow);
}

TEST(ToSingle, RoundsOnceAndChecksTheRange) {
    // Above 2^24 singles are 2 apart, so 16777217 lies halfway between two of them and goes to the
    // one with the even mantissa; 16777219 goes up to 16777220 by the same rule.
    EXPECT_EQ(toSingle(16777217.0L), 16777216.0f);  // tie to even
    EXPECT_EQ(toSingle(16777219.0L), 16777220.0f);
    EXPECT_EQ(toSingle(FLT_MAX), FLT_MAX);
    EXPECT_EQ(toSingle(1e-50L), 0.0f);  // underflow passes silently
    EXPECT_GT(toSingle(1e-40L), 0.0f);  // a denormal
    EXPECT_EQ(errorOf([] { toSingle(3.5e38L); }), RunTimeError::Overflow);
    EXPECT_EQ(errorOf([] { toSingle(-3.5e38L); }), RunTimeError::Overflow);
    EXPECT_EQ(errorOf([] { toSingle(std::numeric_limits<Ext>::quiet_NaN()); }), RunTimeError::Overflow);
}

TEST(Checked, InfiniteOrInvalidResultIsOverflow) {
    EXPECT_EQ(checked(2.5L), 2.5L);
    EXPECT_EQ(errorOf([] { checked(LDBL_MAX * 2); }), RunTimeError::Overflow);
    EXPECT_EQ(errorOf([] { checked(std::numeric_limits<Ext>::quiet_NaN()); }), RunTimeError::Overflow);
}

TEST(CompareValues, ExactInTheExtendedFormat) {
    // Rounding both sides to single first would make them equal.
    EXPECT_EQ(compareValues(Ext(0.1f), 0.1L), 1);  // 0.1f is above 0.1
    EXPECT_EQ(compareValues(0.1L, Ext(0.1f)), -1);
    EXPECT_EQ(compareValues(Ext(integerToSingle(-32768)), -32768), 0);
    EXPECT_EQ(integerToSingle(32767), 32767.0f);
}

}  // namespace
}  // namespace lf
