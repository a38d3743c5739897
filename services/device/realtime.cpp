// The keying waits sleep on the clock and spin only the last stretch before
// each deadline, so the keyer may run under a real-time policy: a woken
// SCHED_FIFO thread takes its CPU at once, even with every core busy, and
// the kernel's real-time throttling, which cut a thread that spun all the
// time short for 50 ms of every second, never reaches one that sleeps. Where
// the policy is refused, nice -20 is the fallback.
//
// Either is taken only when the keying begins: the start-up's calibration is
// a busy loop of a second, and under the policy nothing of equal or lower
// priority on its CPU would run for that second, another beacon's keying
// included. Nothing is pinned unless asked for: a pinned thread cannot be
// moved off a CPU that something else has taken.
#include "services/device/realtime.h"

#include <pthread.h>
#include <sched.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "services/ground/run_time_error.h"

namespace lf {

namespace {

constexpr int kBestNice = -20;
// Below the kernel's threaded interrupt handlers (50), so the devices the
// keyer writes to are still served; the tone driver's thread runs one above.
constexpr int kRealTimePriority = 40;
constexpr int kNiceCeiling = 20;  // RLIMIT_NICE r allows nice down to 20 - r
constexpr std::size_t kLineLimit = 80;
// The helper threads (signal watcher, tone driver, terminal output, sound
// output) sleep, write a port or a buffer, and format a line at most; the
// default stack would be the stack limit, 8 MiB each, all of it locked.
constexpr std::size_t kThreadStackBytes = 128 * 1024;
// How much of the keying thread's stack is touched before the keying, so its
// first deep call does not wait for the kernel to find a page.
constexpr std::size_t kKeyingStackPrefault = 128 * 1024;
constexpr std::size_t kPageBytes = 4096;

std::atomic<bool> gRealTime{false};
std::mutex gPinLock;
bool gPinned = false;
cpu_set_t gAllowedBeforePin;
std::optional<TimingPlan> gPlan;
std::atomic<void (*)()> gKeyingPolicyHook{nullptr};

class SystemTimingCalls : public TimingCalls {
public:
    int setRealTime(int priority) override {
        sched_param param{};
        param.sched_priority = priority;
        return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0 ? 0 : -EPERM;
    }
    void setNormalPolicy() override {
        const sched_param normal{};
        (void)::pthread_setschedparam(::pthread_self(), SCHED_OTHER, &normal);
    }
    // On Linux PRIO_PROCESS with 0 is the calling thread.
    int setNice(int nice) override { return ::setpriority(PRIO_PROCESS, 0, nice) == 0 ? 0 : -errno; }
    int currentNice() override {
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, 0);
        return errno == 0 ? nice : 0;
    }
    long niceLimit() override {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NICE, &limit) != 0) return 0;
        return limit.rlim_cur == RLIM_INFINITY ? kNiceCeiling - kBestNice : static_cast<long>(limit.rlim_cur);
    }
    int pinTo(int cpu) override {
        if (cpu >= CPU_SETSIZE) return -EINVAL;
        std::lock_guard guard(gPinLock);
        cpu_set_t before;
        CPU_ZERO(&before);
        if (::sched_getaffinity(0, sizeof before, &before) != 0) return -errno;
        cpu_set_t only;
        CPU_ZERO(&only);
        CPU_SET(cpu, &only);
        if (::sched_setaffinity(0, sizeof only, &only) != 0) return -errno;
        if (!gPinned) gAllowedBeforePin = before;
        gPinned = true;
        return 0;
    }
    int lockMemory() override {
        // Pages are locked as they are first touched (MCL_ONFAULT): the
        // parts of the libraries the program never runs stay out of memory.
        // Under a finite RLIMIT_MEMLOCK, MCL_FUTURE would make every later
        // mapping count against it, and a heap, thread stack or sound
        // buffer that no longer fits would fail to be made: what exists is
        // locked, here and again when the keying begins.
        rlimit limit{};
        const bool unlimited = ::geteuid() == 0 ||
                               (::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY);
        prefaultStack();
        const int flags = MCL_CURRENT | MCL_ONFAULT | (unlimited ? MCL_FUTURE : 0);
        return ::mlockall(flags) == 0 ? 0 : -errno;
    }

private:
    [[gnu::noinline]] static void prefaultStack() {
        volatile char stretch[kKeyingStackPrefault];
        for (std::size_t i = 0; i < sizeof stretch; i += kPageBytes) stretch[i] = 0;
    }
};

std::string warningLine(const std::vector<std::string>& refused) {
    std::string line = "Timing:";
    for (std::size_t i = 0; i < refused.size(); ++i) line += (i ? ", " : " ") + refused[i];
    for (const char* tail : {"; keying may drift under load -- see README", "; keying may drift -- see README",
                             "; may drift -- see README", "; see README"}) {
        if (line.size() + std::char_traits<char>::length(tail) < kLineLimit) return line + tail;
    }
    return line;
}

// The lowest nice granted, found by asking for it and then going back.
std::optional<int> grantedNice(TimingCalls& calls) {
    const int before = calls.currentNice();
    int granted = kBestNice;
    if (calls.setNice(kBestNice) != 0) {
        // Without CAP_SYS_NICE, RLIMIT_NICE (limits.conf "nice") may still
        // allow part of the way.
        granted = static_cast<int>(std::clamp<long>(kNiceCeiling - calls.niceLimit(), kBestNice, 0));
        if (granted >= before || calls.setNice(granted) != 0) return std::nullopt;
    }
    (void)calls.setNice(before);  // raising nice is never refused
    return granted;
}

void pinToSetting(TimingCalls& calls, std::string_view setting, const Site& site) {
    int cpu = -1;
    const auto [end, error] = std::from_chars(setting.data(), setting.data() + setting.size(), cpu);
    if (error != std::errc{} || end != setting.data() + setting.size() || cpu < 0) {
        raiseError(RunTimeError::IllegalFunctionCall,
                   "LF_CPU=" + std::string(setting) + " is not a CPU number (0, 1, ...); leave it unset not to pin",
                   site);
    }
    if (const int result = calls.pinTo(cpu); result != 0) {
        raiseError(RunTimeError::IllegalFunctionCall,
                   "LF_CPU=" + std::string(setting) + ": cannot run on that CPU (" + std::strerror(-result) + ")", site);
    }
}

}  // namespace

std::string checkPreciseTiming(TimingCalls& calls, std::string_view cpuSetting, TimingPlan& plan) {
    std::vector<std::string> refused;
    plan = TimingPlan{};

    if (calls.setRealTime(kRealTimePriority) == 0) {
        calls.setNormalPolicy();
        plan.realTime = true;
    } else if (const auto nice = grantedNice(calls)) {
        plan.nice = *nice;
        if (*nice > kBestNice) refused.push_back("nice " + std::to_string(*nice) + " only");
    } else {
        refused.push_back("normal priority (nice -20 refused)");
    }

    // Pinned now, so the calibration measures the CPU that keys.
    if (!cpuSetting.empty()) pinToSetting(calls, cpuSetting, Site::current());

    if (calls.lockMemory() == 0) {
        plan.memoryLocked = true;
    } else {
        refused.push_back("memory not locked");
    }

    if (refused.empty()) return {};
    // One item alone may say more; several must fit one screen line.
    if (refused.size() > 1) {
        for (auto& item : refused)
            if (item.rfind("normal priority", 0) == 0) item = "nice -20 refused";
    }
    return warningLine(refused);
}

bool beginPreciseTiming(TimingCalls& calls, const TimingPlan& plan) {
    // Locked again: the threads and the tone output made since the check
    // are locked too, where no MCL_FUTURE did it. A refusal now (more is
    // mapped than the limit allows) leaves what the check locked.
    if (plan.memoryLocked) (void)calls.lockMemory();
    if (plan.realTime && calls.setRealTime(kRealTimePriority) == 0) return true;
    // Granted a moment ago to the same thread: a refusal now leaves the
    // keying at the priority it calibrated at, which the warning would have
    // named had the check seen it.
    if (plan.nice < 0) (void)calls.setNice(plan.nice);
    return false;
}

std::string checkPreciseTiming() {
    SystemTimingCalls calls;
    const char* setting = std::getenv("LF_CPU");
    TimingPlan plan;
    std::string warning = checkPreciseTiming(calls, setting ? setting : "", plan);
    gPlan = plan;
    return warning;
}

void beginPreciseTiming() {
    if (!gPlan) (void)checkPreciseTiming();
    SystemTimingCalls calls;
    (void)beginPreciseTiming(calls, *gPlan);
    // The keying's sleeps end on time rather than within the default 50 us
    // of slack (a real-time thread has none anyway).
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    int policy = 0;
    sched_param param{};
    if (::pthread_getschedparam(::pthread_self(), &policy, &param) == 0) gRealTime.store(policy == SCHED_FIFO);
    if (auto* hook = gKeyingPolicyHook.load()) hook();
}

void setKeyingPolicyHook(void (*hook)()) { gKeyingPolicyHook.store(hook); }

bool realTimeGranted() { return gRealTime.load(); }

void sizeThreadMemory() {
    pthread_attr_t attributes;
    if (::pthread_getattr_default_np(&attributes) == 0) {
        (void)::pthread_attr_setstacksize(&attributes, kThreadStackBytes);
        (void)::pthread_setattr_default_np(&attributes);
        ::pthread_attr_destroy(&attributes);
    }
    // A thread that allocates would otherwise get a heap of its own: 64 MiB
    // of address space, every byte of it counted as locked.
    (void)::mallopt(M_ARENA_MAX, 1);
}

void releaseTimingPin() {
    std::lock_guard guard(gPinLock);
    if (gPinned) (void)::sched_setaffinity(0, sizeof gAllowedBeforePin, &gAllowedBeforePin);
}

}  // namespace lf
