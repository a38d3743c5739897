// Keeping the keying exact on a shared Linux machine.
#pragma once

#include <cerrno>
#include <string>

namespace lf {

/// Raises the calling thread's scheduling priority (SCHED_FIFO, else nice
/// -20), pins it to one CPU and locks the memory where permitted, so the
/// keying's waits end on time however busy the machine is.
/// Returns an empty text when everything was granted, otherwise one short
/// warning line for the screen saying what was refused and how to grant it.
std::string beginPreciseTiming();

/// True once beginPreciseTiming has put a thread under the real-time policy:
/// its sleeps then end within tens of microseconds even on a busy machine.
bool realTimeGranted();

/// For a helper thread started after beginPreciseTiming (it inherits the
/// pin): lets the calling thread run on every CPU again, so it does not take
/// time from the keying thread's CPU. No effect when nothing was pinned.
void releaseTimingPin();

/// The system calls beginPreciseTiming makes; results 0 or -errno.
class TimingCalls {
public:
    virtual ~TimingCalls() = default;
    /// SCHED_FIFO at `priority` for the calling thread; refused by default.
    virtual int setRealTime(int priority) {
        (void)priority;
        return -EPERM;
    }
    /// setpriority of the calling thread.
    virtual int setNice(int nice) = 0;
    /// The soft RLIMIT_NICE: the lowest nice allowed without privilege is 20 - it.
    virtual long niceLimit() = 0;
    /// The CPU to pin to, or -1: the one the scheduler runs the thread on
    /// now (so several programs started together spread out), unless that is
    /// CPU 0, which takes most interrupts; then the last allowed one.
    virtual int preferredCpu() = 0;
    /// Pins the calling thread to `cpu`.
    virtual int pinTo(int cpu) = 0;
    /// mlockall(MCL_CURRENT | MCL_FUTURE); MCL_CURRENT only under a finite
    /// RLIMIT_MEMLOCK, where locking future mappings could make them fail.
    virtual int lockMemory() = 0;
};

/// beginPreciseTiming through `calls` (tests).
std::string beginPreciseTiming(TimingCalls& calls);

}  // namespace lf
