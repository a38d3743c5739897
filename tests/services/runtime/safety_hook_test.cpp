// The safety hook runs at every end, so nothing it meets may stop that end.
#include "services/runtime/safety_hook.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace lf {
namespace {

TEST(SafetyHook, RunsTheLatestHookAndDropsWhatItThrows) {
    int runs = 0;
    setSafetyHook([&runs] { runs += 1; });
    setSafetyHook([&runs] {
        runs += 10;
        throw std::runtime_error("port gone");
    });
    EXPECT_NO_THROW(runSafetyHook());
    EXPECT_EQ(runs, 10);
    setSafetyHook({});
    EXPECT_NO_THROW(runSafetyHook());
    EXPECT_EQ(runs, 10);
}

}  // namespace
}  // namespace lf
