#include "services/runtime/report.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "services/console/console.h"
#include "services/console/screen.h"
#include "services/ground/program_end.h"
#include "services/runtime/startup_checks.h"

namespace lf {

namespace {

char gModuleName[9] = "        ";

void writeStdout(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere left to report to
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void setReportModuleName(const char* moduleName) {
    std::snprintf(gModuleName, sizeof gModuleName, "%-8.8s", moduleName);
}

// The report and the hold message reach the screen the way the system's own
// console output does: a carriage return goes back to column 1 and a line
// feed moves one row down, so CR LF is one line end.
void writeSystemText(const std::string& bytes) {
    Screen& s = screen();
    for (unsigned char c : bytes) {
        if (c == '\r') {
            if (s.cursorColumn() > Screen::kColumns) s.newLine();
            else s.setCursor(s.cursorRow(), 1);
        } else if (c == '\n') {
            s.newLine();
        } else {
            s.putChar(c);
        }
    }
}

void writeReportText(const std::string& bytes) {
    flushPendingOutput();  // what the screen holds comes before the report
    if (stdoutRedirected() || terminalFd() < 0) writeStdout(bytes);
    else writeSystemText(bytes);
}

void writeReportLine(RunTimeError error, CallSite site, const std::string& detail) {
    std::string line = "\r\n";
    line += errorMessage(error);
    line += " in module ";
    line += gModuleName;
    line += " at address ";
    line += site.text();
    line += "\r\n";
    if (!detail.empty()) line += detail + "\r\n";
    writeReportText(line);
}

void runtimeErrorReport(RunTimeError error, CallSite site, const std::string& detail, int status) {
    writeReportLine(error, site, detail);
    throw ProgramEnd{EndKind::Error, status};
}

}  // namespace lf
