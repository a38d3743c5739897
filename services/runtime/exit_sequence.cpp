#include "services/runtime/exit_sequence.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "services/console/console.h"
#include "services/console/screen.h"
#include "services/console/keyboard.h"
#include "services/device/guardian.h"
#include "services/device/ports.h"
#include "services/device/tone.h"
#include "services/device/output_file.h"
#include "services/files/file_table.h"
#include "services/ground/real_user.h"
#include "services/runtime/last_resort_timer.h"
#include "services/runtime/report.h"
#include "services/runtime/safety_hook.h"
#include "services/runtime/startup_checks.h"

namespace lf {

namespace {

void dumpScreenIfAsked() noexcept {
    const char* path = std::getenv("LF_SCREEN_DUMP");
    if (!path || !*path) return;
    const std::string text = screen().dump() + "\n";
    bool refused = false;
    const int fd = openOutputFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644, OutputKind::RegularOnly, refused);
    if (refused) {
        try {
            writeReportText("\r\nScreen dump not written: " + std::string(path) + " is not a regular file\r\n");
        } catch (...) {
            // Standard output gone: nobody is left to tell.
        }
    }
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
}

void holdForKey() {
    writeSystemText("\r\nHit any key to return to system");
    for (int i = 0; i < 200 * 1000; ++i) asm volatile("");  // the pause before the wait
    keyboard().flush();
    try {
        (void)keyboard().waitKey();
    } catch (const ProgramEnd&) {
        // End of input or a terminating signal during the hold: the program
        // is ending anyway.
    }
    writeSystemText("\r\n");
}

}  // namespace

int exitSequence(EndKind kind, int status) {
    runSafetyHook();
    // Files first, as the report of a failed write belongs to this run: an
    // output file that cannot be completed keeps its old contents and ends
    // the program with the report and status 1.
    try {
        closeAllFiles();
    } catch (const ProgramError& e) {
        if (kind != EndKind::Error) writeReportLine(e.error(), e.site(), e.detail());
        // After a terminating signal the end stays that of the signal: no
        // hold (the terminal may be gone), and its status.
        if (kind != EndKind::Signal) {
            kind = EndKind::Error;
            status = kExitError;
        }
    }
    closeAllFilesAtExit();
    toneDriver().stop();
    if (const std::string trace = traceFailureReport(); !trace.empty()) writeReportText("\r\n" + trace + "\r\n");
    if ((kind == EndKind::Error || kind == EndKind::Break) && !consoleRedirected() && !unattended()) {
        try {
            holdForKey();
        } catch (const ProgramError&) {
            // A failure while waiting for the last key changes nothing now.
        }
    }
    portBus().shutdown();
    // A run that reports in lines writes no file of its own.
    if (!reportsInLines()) dumpScreenIfAsked();
    flushPendingOutput();
    restoreTerminal();
    releaseGuardian();  // all is quiet: it leaves without a write
    return status;
}

void quietStationAndRestoreTerminal() {
    runSafetyHook();
    abandonAllFilesAtSignal();
    toneDriver().stop();
    portBus().shutdown();
    restoreTerminal();
}

void emergencyEnd(int status) {
    armLastResortTimer(2);  // should a lock held by the stuck thread block us
    reservePortsForThisThread();  // the stuck thread must not key again after the key-up
    quietStationAndRestoreTerminal();
    ::_exit(status);
}

}  // namespace lf
