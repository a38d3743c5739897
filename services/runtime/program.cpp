#include "services/runtime/program.h"

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>

#include "services/console/screen.h"
#include "services/console/console.h"
#include "services/console/keyboard.h"
#include "services/device/guardian.h"
#include "services/device/ports.h"
#include "services/device/realtime.h"
#include "services/device/tone.h"
#include "services/ground/program_end.h"
#include "services/ground/run_time_error.h"
#include "services/runtime/device_wait.h"
#include "services/runtime/exit_sequence.h"
#include "services/runtime/report.h"
#include "services/runtime/signal_watcher.h"
#include "services/runtime/startup_checks.h"

namespace lf {

namespace {

// The guardian puts the terminal back too, should the program die without
// doing so itself.
void guardTerminalIfAny() {
    if (!guardianRunning()) return;
    int fd = -1;
    struct termios modes {};
    std::string bytes;
    if (terminalRestoreRecipe(fd, modes, bytes)) guardTerminal(fd, modes, bytes);
}

std::atomic<bool> gStartUpComplete{false};

}  // namespace

void startUpComplete() { gStartUpComplete.store(true); }

int errorExitStatus(const ProgramError& error) {
    if (gStartUpComplete.load()) return kExitError;
    switch (error.device()) {
        case DeviceProblem::Missing:
        case DeviceProblem::Busy:
            return kExitUnavailable;
        case DeviceProblem::NoAccess:
            return kExitConfig;
        case DeviceProblem::None:
            break;
    }
    switch (error.error()) {
        // The system's own failures, not the settings': they may heal.
        case RunTimeError::OutOfMemory:
        case RunTimeError::OutOfStringSpace:
        case RunTimeError::DeviceIoError:
        case RunTimeError::DeviceTimeout:
        case RunTimeError::DeviceFault:
        case RunTimeError::DiskFull:
        case RunTimeError::DiskNotReady:
        case RunTimeError::DiskMediaError:
            return kExitError;
        default:
            return kExitConfig;
    }
}

void endProgram() { requestEnd(EndKind::Orderly); }

void breakEnd() {
    announceBreak();
    requestEnd(EndKind::Break);
}

int runProgram(const char* moduleName, const std::function<void()>& body, RunStyle style) {
    sizeThreadMemory();
    startupChecks(moduleName);
    if (style == RunStyle::Lines) {
        reportInLines();
        usePlainOutput();
    }
    startAnsweringSignals();
    toneDriver().setWaitCheck(checkTermination);
    EndKind kind = EndKind::Orderly;
    int status = kExitOk;
    try {
        try {
            attachTerminalRenderer();
            // The watcher starts where the bus has made its port grants and
            // given up the privileges, before it opens the files it is named.
            setPrivilegesDroppedHook(startSignalWatcher);
            // Unattended, a device that comes late is waited for.
            setDeviceWaitHook(waitForDevice);
            try {
                (void)portBus();  // a missing or refused device stops the start-up here
                guardTerminalIfAny();
            } catch (...) {
                startSignalWatcher();  // the end, a hold included, must still answer signals
                throw;
            }
            startSignalWatcher();
            body();
            endProgram();
        } catch (const ProgramError& e) {
            runtimeErrorReport(e.error(), e.site(), e.detail(), errorExitStatus(e));
        } catch (const std::bad_alloc&) {
            runtimeErrorReport(RunTimeError::OutOfStringSpace, CallSite{});
        } catch (const std::system_error& e) {
            // A resource the system would not give (a thread, a lock): still
            // an orderly end, with the key up and the files closed.
            const int code = e.code().value();
            runtimeErrorReport(code == EAGAIN || code == ENOMEM ? RunTimeError::OutOfMemory : RunTimeError::DeviceIoError,
                               CallSite{}, e.what());
        } catch (const std::exception& e) {
            // A fault of the program itself: no error number fits it.
            runtimeErrorReport(static_cast<RunTimeError>(0), CallSite{}, e.what());
        }
    } catch (const ProgramEnd& end) {
        kind = end.kind;
        status = end.status;
    }
    status = exitSequence(kind, status);
    announceOrderlyEnd();
    return status;
}

}  // namespace lf
