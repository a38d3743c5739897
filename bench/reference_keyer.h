// What the benchmarks' bare reference keyers share with each other.
#pragma once

#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "beacon/beacon.h"

namespace lf::bench {

inline std::chrono::nanoseconds monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

inline timespec toTimespec(std::chrono::nanoseconds t) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(t.count() % 1'000'000'000);
    return ts;
}

/// `run` once more as an unprivileged user, in a child process: user nobody,
/// nice 0, no real-time policy, no capabilities. True when it returned true.
inline bool asNobody(const std::function<bool()>& run) {
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNogroup = 65534;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            std::printf("cannot become user nobody\n");
            std::_Exit(2);
        }
        const sched_param normal{};
        sched_setscheduler(0, SCHED_OTHER, &normal);
        setpriority(PRIO_PROCESS, 0, 0);
        const bool ok = run();
        std::fflush(stdout);
        std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// The key changes of `text` as (key down?, length in units), the way the
/// beacon's sender and elements make them.
inline std::vector<std::pair<bool, int>> elements(const std::string& text) {
    lf::beacon::BeaconState state;
    lf::beacon::fillCodeTable(state);
    std::vector<std::pair<bool, int>> out;
    for (char ch : text) {
        const auto code = state.codeTable[static_cast<std::size_t>(lf::beacon::codeIndexOf(lf::Text(1, ch)))];
        for (char symbol : code) {
            if (symbol == '.' || symbol == '-') {
                out.emplace_back(true, symbol == '.' ? 1 : 3);
                out.emplace_back(false, 1);
            } else {
                out.emplace_back(false, symbol == ' ' ? 2 : 4);
            }
        }
        out.emplace_back(false, 2);
    }
    return out;
}

}  // namespace lf::bench
