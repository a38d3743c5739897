// Keeping the keying exact on a shared Linux machine.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace lf {

/// At start-up, before anything that busy-waits: finds out which of the
/// means of precise timing are granted (SCHED_FIFO, else nice -20), pins the
/// thread to the CPU LF_CPU names, if any, and locks the memory where
/// permitted, but leaves the thread at the priority it started with, so the
/// calibration's busy loop holds no CPU from anything else.
/// Returns an empty text when everything was granted, otherwise one short
/// warning line for the screen saying what was refused and how to grant it.
/// A malformed LF_CPU ends the program with a run-time error.
std::string checkPreciseTiming();

/// Just before the first element: takes the priority checkPreciseTiming found
/// granted (running the check first if it has not run).
void beginPreciseTiming();

/// Called in the keying thread each time beginPreciseTiming has set its
/// scheduling, so a helper thread that must keep pace with the keying (the
/// tone driver's) takes it from the keying's start. One hook; null: none.
void setKeyingPolicyHook(void (*hook)());

/// True once beginPreciseTiming has put a thread under the real-time policy:
/// its sleeps then end within tens of microseconds even on a busy machine.
bool realTimeGranted();

/// At program start, before any thread: the threads' stacks sized to what
/// this program's threads need rather than the stack limit (8 MiB each), and
/// one heap for all of them, so the locked memory stays within an
/// unprivileged user's default limit (8 MiB).
void sizeThreadMemory();

/// For a helper thread started by a pinned thread (LF_CPU): lets it run on
/// every CPU again, so it does not take time from the keying thread's CPU.
/// No effect when nothing was pinned.
void releaseTimingPin();

/// The system calls the timing set-up makes; results 0 or -errno.
class TimingCalls {
public:
    virtual ~TimingCalls() = default;
    /// SCHED_FIFO at `priority` for the calling thread; refused by default.
    virtual int setRealTime(int priority) {
        (void)priority;
        return -EPERM;
    }
    /// Back to SCHED_OTHER, which is never refused.
    virtual void setNormalPolicy() {}
    /// setpriority of the calling thread.
    virtual int setNice(int nice) = 0;
    /// The calling thread's nice now.
    virtual int currentNice() { return 0; }
    /// The soft RLIMIT_NICE: the lowest nice allowed without privilege is 20 - it.
    virtual long niceLimit() = 0;
    /// Pins the calling thread to `cpu`.
    virtual int pinTo(int cpu) = 0;
    /// mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT), the keying thread's
    /// stack touched first; no MCL_FUTURE under a finite RLIMIT_MEMLOCK,
    /// where locking future mappings could make them fail.
    virtual int lockMemory() = 0;
};

/// What the check found granted, for the keying to take.
struct TimingPlan {
    bool realTime = false;
    int nice = 0;  // taken when realTime is not
    bool memoryLocked = false;  // locked again when the keying begins
};

/// checkPreciseTiming through `calls`, with `cpuSetting` for LF_CPU (tests).
std::string checkPreciseTiming(TimingCalls& calls, std::string_view cpuSetting, TimingPlan& plan);

/// beginPreciseTiming through `calls`: true when the real-time policy is held.
bool beginPreciseTiming(TimingCalls& calls, const TimingPlan& plan);

}  // namespace lf
