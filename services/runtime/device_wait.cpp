#include "services/runtime/device_wait.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "services/console/console.h"
#include "services/console/keyboard.h"
#include "services/console/screen.h"
#include "services/device/ports.h"
#include "services/ground/program_end.h"
#include "services/ground/run_time_error.h"
#include "services/runtime/reload_verdict.h"
#include "services/runtime/service_notify.h"
#include "services/runtime/signal_watcher.h"
#include "services/runtime/watchdog.h"

namespace lf {

namespace {

constexpr auto kSlice = std::chrono::milliseconds(100);
constexpr auto kFeedEvery = std::chrono::seconds(1);

bool waitable(const ProgramError& e) {
    return e.device() == DeviceProblem::Missing || e.device() == DeviceProblem::NoAccess;
}

void printOwnLine(const std::string& line) {
    Screen& s = screen();
    if (s.cursorColumn() > 1) s.newLine();
    for (unsigned char c : line) s.putChar(c);
    s.newLine();
    flushPendingOutput();
}

// Before the signal watcher runs (the devices the bus opens first), the
// signals are taken here; they are blocked on every thread and wait, pending.
void answerSignalsFor(std::chrono::milliseconds time) {
    const timespec timeout{0, static_cast<long>(std::chrono::nanoseconds(time).count())};
    siginfo_t info{};
    const int sig = ::sigtimedwait(&answeredSignals(), &info, &timeout);
    if (sig <= 0 || sig == SIGINT || sig == SIGCONT) return;
    if (sig == SIGHUP && hangupReloads()) {
        publishReloadVerdict(false, "Not reloaded: the beacon waits for its device; it reads LFKY.CFG once it is there");
        return;
    }
    // Nothing is open yet to make quiet: a stop stops at once.
    if (sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU) {
        ::kill(::getpid(), SIGSTOP);
        return;
    }
    throw ProgramEnd{EndKind::Signal, 128 + sig};
}

void pause(std::chrono::seconds time) {
    const auto start = std::chrono::steady_clock::now();
    auto fed = start - kFeedEvery;
    for (auto now = start; now < start + time; now = std::chrono::steady_clock::now()) {
        noteProgress();
        if (signalWatcherRunning()) {
            checkTermination();
            std::this_thread::sleep_for(kSlice);
            continue;
        }
        // No watchdog notifier yet (it starts with the program's own
        // start-up): this wait proves itself alive.
        if (now - fed >= kFeedEvery) {
            notifyServiceManager("WATCHDOG=1");
            fed = now;
        }
        answerSignalsFor(kSlice);
    }
}

}  // namespace

void waitForDevice(const std::function<void()>& open) {
    std::string said;
    for (;;) {
        try {
            open();
            return;
        } catch (const ProgramError& e) {
            // A check reports what it finds; only a station waits.
            if (!unattended() || portBusPurpose() == BusPurpose::Check || !waitable(e)) throw;
            // Two lines on the 80-column screen: a device's line is long already.
            const std::string waiting =
                "Waiting for a device, looking again every " + std::to_string(kDeviceLookSeconds) + " s:";
            if (e.detail() != said) {
                printOwnLine(waiting);
                printOwnLine(e.detail());
                // The service has started: what it waits for is its status.
                notifyServiceManager("READY=1\nSTATUS=" + waiting + " " + e.detail());
                said = e.detail();
            }
        }
        pause(std::chrono::seconds(kDeviceLookSeconds));
    }
}

}  // namespace lf
