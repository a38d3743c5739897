/*
 * Checks the run-time error assertions themselves, catching the failures they should produce and
 * looking for the text that explains them.
 */
#include "tests/support/run_time_error.h"

#include <gtest/gtest-spi.h>

namespace lf::test {
namespace {

TEST(RunTimeErrorMatcher, PassesOnlyOnTheNamedError) {
    EXPECT_RUN_TIME_ERROR(raiseError(RunTimeError::Overflow), RunTimeError::Overflow);
    EXPECT_NONFATAL_FAILURE(EXPECT_RUN_TIME_ERROR(raiseError(RunTimeError::Overflow), RunTimeError::DiskFull),
                            "Disk full");
    // A statement that raises nothing yields an empty optional, which the message shows as
    // nullopt.
    EXPECT_NONFATAL_FAILURE(EXPECT_RUN_TIME_ERROR((void)0, RunTimeError::DiskFull), "nullopt");
}

TEST(RunTimeErrorMatcher, RaisedByKeepsTheDetail) {
    const auto e = raisedBy([] { raiseError(RunTimeError::DeviceFault, "which device"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error(), RunTimeError::DeviceFault);
    EXPECT_EQ(e->detail(), "which device");
    // Returning normally gives no error at all.
    EXPECT_FALSE(raisedBy([] {}));
}

}  // namespace
}  // namespace lf::test
