#include "services/device/spin_window.h"

#include <gtest/gtest.h>

namespace lf {
namespace {

using namespace std::chrono_literals;

// The window starts long, follows the wake-ups down to what covers the
// latest of them, rises at once for a late one, and stays between its bounds.
TEST(SpinWindow, FollowsHowLateTheWakeUpsCome) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds late;  // every wake-up this late
        std::size_t wakeUps;
        std::chrono::nanoseconds atLeast, atMost;
    };
    const Case cases[] = {
        {"nothing seen yet", 0us, 0, 1500us, 1500us},
        {"fewer prompt ones than it remembers: still long", 10us, SpinWindow::kRemembered - 1, 1500us, 1500us},
        {"many prompt ones: down to the floor", 5us, 400, 50us, 50us},
        {"steadily 100 us late: 1.5 times that and the overhead", 100us, 400, 170us, 170us},
        {"steadily late past the longest: the longest", 5ms, 400, 1500us, 1500us},
    };
    for (const Case& c : cases) {
        SpinWindow window(50us, 1500us);
        for (std::size_t i = 0; i < c.wakeUps; ++i) window.observe(c.late);
        EXPECT_GE(window.window(), c.atLeast) << c.name;
        EXPECT_LE(window.window(), c.atMost) << c.name;
    }
}

TEST(SpinWindow, ALateWakeUpRaisesItAtOnceAndItFadesAgain) {
    SpinWindow window(50us, 1500us);
    for (int i = 0; i < 400; ++i) window.observe(5us);
    ASSERT_EQ(window.window(), 50us);
    window.observe(400us);
    EXPECT_EQ(window.window(), 620us) << "covers the late one with room";
    window.observe(-3ms);  // a sleep cut short: nothing learned
    for (std::size_t i = 0; i + 1 < SpinWindow::kRemembered; ++i) window.observe(5us);
    EXPECT_EQ(window.window(), 620us) << "while it is remembered";
    window.observe(5us);
    EXPECT_EQ(window.window(), 50us);
}

}  // namespace
}  // namespace lf
