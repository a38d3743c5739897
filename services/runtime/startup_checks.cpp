#include "services/runtime/startup_checks.h"

#include <pthread.h>
#include <unistd.h>

#include "services/runtime/crash_handler.h"
#include "services/runtime/last_resort_timer.h"
#include "services/runtime/report.h"
#include "services/runtime/signal_watcher.h"

namespace lf {

namespace {

bool gStdinRedirected = false;
bool gStdoutRedirected = false;
bool gInLines = false;

}  // namespace

void startupChecks(const char* moduleName) {
    setReportModuleName(moduleName);
    gStdinRedirected = !::isatty(STDIN_FILENO);
    gStdoutRedirected = !::isatty(STDOUT_FILENO);

    // The answered signals are taken by one watcher thread; block them before
    // any other thread exists so every thread inherits the mask. One that
    // arrives before the watcher starts waits, pending, for it. A write to a
    // closed pipe still fails with EPIPE: its SIGPIPE stays pending on the
    // writing thread.
    pthread_sigmask(SIG_BLOCK, &answeredSignals(), nullptr);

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
