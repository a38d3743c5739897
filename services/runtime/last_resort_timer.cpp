#include "services/runtime/last_resort_timer.h"

#include <signal.h>
#include <time.h>

namespace lf {

namespace {

timer_t gLastResortTimer{};
bool gHaveLastResortTimer = false;

}  // namespace

void createLastResortTimer() noexcept {
    struct sigevent kill {};
    kill.sigev_notify = SIGEV_SIGNAL;
    kill.sigev_signo = SIGKILL;
    gHaveLastResortTimer = ::timer_create(CLOCK_MONOTONIC, &kill, &gLastResortTimer) == 0;
}

void armLastResortTimer(int seconds) noexcept {
    if (!gHaveLastResortTimer) return;
    struct itimerspec when {};
    when.it_value.tv_sec = seconds;
    ::timer_settime(gLastResortTimer, 0, &when, nullptr);
}

}  // namespace lf
