/*
 * Sends SIGHUP to a running beacon and turns the verdict it publishes in the runtime folder into
 * an exit status. The process id and the folder are checked first, so a bad call signals nothing.
 * The verdict already there is read before the signal, and the folder is then polled until a
 * different one from that process appears or the time is up.
 */
#include "beacon/reload_command.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "services/runtime/reload_verdict.h"

namespace lf::beacon {

namespace {

constexpr auto kLookEvery = std::chrono::milliseconds(20);
constexpr long kHighestPid = 4194304;  // the kernel's PID_MAX_LIMIT

int refuse(const std::string& line, int status) {
    std::fprintf(stderr, "lfbeacon --reload: %s\n", line.c_str());
    return status;
}

// A process id as systemd's $MAINPID gives it: decimal digits only, never 0
// or 1 (init), nor a negative number, which would signal a process group.
bool parsePid(const char* text, pid_t& pid) {
    // Seven characters are enough for 4194304 and keep the sum at 9999999 or less, so it cannot
    // overflow a long.
    if (text == nullptr || text[0] == '\0' || std::strlen(text) > 7) return false;
    long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + (*c - '0');
    }
    // The length alone would let 5000000 through. Leading zeros do no harm: "0012" gives 12, while
    // "0001" is refused as 1.
    if (value <= 1 || value > kHighestPid) return false;
    pid = static_cast<pid_t>(value);
    return true;
}

}  // namespace

int runReloadCommand(const char* pidText) {
    pid_t pid = 0;
    if (!parsePid(pidText, pid))
        return refuse(std::string("\"") + (pidText ? pidText : "") + "\" is no process id of a beacon", 2);
    const std::string folder = reloadVerdictFolder();
    if (folder.empty())
        return refuse("RUNTIME_DIRECTORY is not set: this is the service's ExecReload; elsewhere use kill -HUP", 2);
    // Read after the signal, this could already be the new answer, which the loop would then take
    // for the old one and pass over until the deadline.
    const std::string before = readReloadVerdict(folder).text;
    if (::kill(pid, SIGHUP) != 0)
        return refuse("cannot signal process " + std::to_string(pid) + ": " + std::strerror(errno), 1);
    // The steady clock keeps the wait at its length even when the system time is set meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReloadAnswerSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kLookEvery);
        const ReloadVerdict verdict = readReloadVerdict(folder);
        // Keep looking while there is no verdict, while it belongs to another process, or while it
        // is still the one from before the signal.
        if (!verdict.present || verdict.pid != pid || verdict.text == before) continue;
        std::printf("%s\n", verdict.line.c_str());
        return verdict.accepted ? 0 : 1;
    }
    return refuse("no answer from the beacon (process " + std::to_string(pid) + ") within " +
                      std::to_string(kReloadAnswerSeconds) + " s",
                  1);
}

}  // namespace lf::beacon
