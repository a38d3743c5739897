/*
 * Keeps one process-wide kernel timer whose expiry sends SIGKILL, which can be neither caught nor
 * blocked; it is created ahead of need, so that arming it later takes just a system call.
 */
#include "services/runtime/last_resort_timer.h"

#include <signal.h>
#include <time.h>

namespace lf {

namespace {

timer_t gLastResortTimer{};
bool gHaveLastResortTimer = false;
volatile sig_atomic_t gArmedSeconds = 0;

}  // namespace

void createLastResortTimer() noexcept {
    struct sigevent kill {};
    kill.sigev_notify = SIGEV_SIGNAL;
    kill.sigev_signo = SIGKILL;
    gHaveLastResortTimer = ::timer_create(CLOCK_MONOTONIC, &kill, &gLastResortTimer) == 0;
}

void armLastResortTimer(int seconds) noexcept {
    if (!gHaveLastResortTimer) return;
    gArmedSeconds = seconds;
    struct itimerspec when {};
    when.it_value.tv_sec = seconds;
    ::timer_settime(gLastResortTimer, 0, &when, nullptr);
}

void restartLastResortTimer() noexcept {
    if (!gHaveLastResortTimer || gArmedSeconds == 0) return;
    struct itimerspec now {};
    // Zero time left means the timer is not running; without this check a restart would arm it
    // afresh.
    if (::timer_gettime(gLastResortTimer, &now) != 0 || (now.it_value.tv_sec == 0 && now.it_value.tv_nsec == 0)) return;
    armLastResortTimer(gArmedSeconds);
}

}  // namespace lf
