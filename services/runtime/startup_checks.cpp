#include "services/runtime/startup_checks.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "services/runtime/crash_handler.h"
#include "services/runtime/last_resort_timer.h"
#include "services/runtime/report.h"
#include "services/runtime/signal_watcher.h"

namespace lf {

namespace {

bool gStdinRedirected = false;
bool gStdoutRedirected = false;
bool gInLines = false;

// A standard stream closed at start would hand its number to the next
// descriptor opened: the guardian's socket (which the guardian would then
// keep as its standard error), a trace, a device. /dev/null takes its place.
void fillClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            // Lower numbers are open, so this cannot happen; never keep a stray.
            ::close(opened);
        }
    }
}

}  // namespace

void startupChecks(const char* moduleName) {
    fillClosedStandardStreams();
    setReportModuleName(moduleName);
    gStdinRedirected = !::isatty(STDIN_FILENO);
    gStdoutRedirected = !::isatty(STDOUT_FILENO);

    // The answered signals are taken by one watcher thread; block them before
    // any other thread exists so every thread inherits the mask. One that
    // arrives before the watcher starts waits, pending, for it. A write to a
    // closed pipe still fails with EPIPE: its SIGPIPE stays pending on the
    // writing thread.
    pthread_sigmask(SIG_BLOCK, &watchedSignals(), nullptr);
    // The guardian's end is learnt from SIGCHLD, which a parent may have left
    // ignored: then the kernel would reap it unseen and send nothing.
    ::signal(SIGCHLD, SIG_DFL);

    createLastResortTimer();
    installCrashHandler();
}

void reportInLines() {
    gInLines = true;
    gStdinRedirected = gStdoutRedirected = true;
}

bool reportsInLines() { return gInLines; }

bool consoleRedirected() { return gStdinRedirected || gStdoutRedirected; }

bool stdoutRedirected() { return gStdoutRedirected; }

}  // namespace lf
