// The keying waits sleep on the clock and spin only the last stretch before
// each deadline, so the keyer may run under a real-time policy: a woken
// SCHED_FIFO thread takes its CPU at once, even with every core busy, and
// the kernel's real-time throttling, which cut a thread that spun all the
// time short for 50 ms of every second, never reaches one that sleeps. Where
// the policy is refused, nice -20 is the fallback.
#include "services/device/realtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

namespace lf {

namespace {

constexpr int kBestNice = -20;
// Below the kernel's threaded interrupt handlers (50), so the devices the
// keyer writes to are still served; the tone's tick thread runs one above.
constexpr int kRealTimePriority = 40;
constexpr int kNiceCeiling = 20;  // RLIMIT_NICE r allows nice down to 20 - r
constexpr std::size_t kLineLimit = 80;

std::atomic<bool> gRealTime{false};
std::mutex gPinLock;
bool gPinned = false;
cpu_set_t gAllowedBeforePin;

class SystemTimingCalls : public TimingCalls {
public:
    int setRealTime(int priority) override {
        sched_param param{};
        param.sched_priority = priority;
        return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0 ? 0 : -EPERM;
    }
    int setNice(int nice) override { return ::setpriority(PRIO_PROCESS, 0, nice) == 0 ? 0 : -errno; }
    long niceLimit() override {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NICE, &limit) != 0) return 0;
        return limit.rlim_cur == RLIM_INFINITY ? kNiceCeiling - kBestNice : static_cast<long>(limit.rlim_cur);
    }
    int preferredCpu() override {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
        if (const int now = ::sched_getcpu(); now > 0 && CPU_ISSET(now, &allowed)) return now;
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
            if (CPU_ISSET(cpu, &allowed)) return cpu;
        return -1;
    }
    int pinTo(int cpu) override {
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
        // Under a finite RLIMIT_MEMLOCK, MCL_FUTURE would make every later
        // mapping count against it, and a thread stack or sound buffer that
        // no longer fits would fail to be created: lock what exists only.
        rlimit limit{};
        const bool unlimited = ::geteuid() == 0 ||
                               (::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY);
        return ::mlockall(unlimited ? MCL_CURRENT | MCL_FUTURE : MCL_CURRENT) == 0 ? 0 : -errno;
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

}  // namespace

std::string beginPreciseTiming(TimingCalls& calls) {
    std::vector<std::string> refused;

    if (calls.setRealTime(kRealTimePriority) == 0) {
        // Nice has no effect under a real-time policy.
    } else if (calls.setNice(kBestNice) != 0) {
        // Without CAP_SYS_NICE, RLIMIT_NICE (limits.conf "nice") may still
        // allow part of the way.
        const int lowest = static_cast<int>(std::clamp<long>(kNiceCeiling - calls.niceLimit(), kBestNice, 0));
        if (lowest < 0 && calls.setNice(lowest) == 0) {
            refused.push_back("nice " + std::to_string(lowest) + " only");
        } else {
            refused.push_back("normal priority (nice -20 refused)");
        }
    }

    const int cpu = calls.preferredCpu();
    if (cpu < 0 || calls.pinTo(cpu) != 0) refused.push_back("no CPU pin");

    if (calls.lockMemory() != 0) refused.push_back("memory not locked");

    if (refused.empty()) return {};
    // One item alone may say more; several must fit one screen line.
    if (refused.size() > 1) {
        for (auto& item : refused)
            if (item.rfind("normal priority", 0) == 0) item = "nice -20 refused";
    }
    return warningLine(refused);
}

std::string beginPreciseTiming() {
    SystemTimingCalls calls;
    std::string warning = beginPreciseTiming(calls);
    int policy = 0;
    sched_param param{};
    if (::pthread_getschedparam(::pthread_self(), &policy, &param) == 0) gRealTime.store(policy == SCHED_FIFO);
    return warning;
}

bool realTimeGranted() { return gRealTime.load(); }

void releaseTimingPin() {
    std::lock_guard guard(gPinLock);
    if (gPinned) (void)::sched_setaffinity(0, sizeof gAllowedBeforePin, &gAllowedBeforePin);
}

}  // namespace lf
