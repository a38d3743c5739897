// What a beacon costs between its elements, beside a bare keyer, in one run:
// lfbeacon keys "PARIS TEST 73" at 13 WPM on the simulated PC with its
// reference tone sounding, while a process of this program keys the same
// elements by sleeping to a little before each absolute deadline on the
// monotonic clock and spinning the rest (a fixed 200-us stretch), at the
// beacon's priority and with its memory locked the way the beacon locks it.
// Both write a time-stamped trace line per key change. Reported: the CPU
// each uses while keying (every thread's run time, from the kernel's
// scheduler statistics), the memory each holds locked (VmLck) and resident
// (VmRSS), and how far their elements are off their nominal lengths. Run as
// root, the row is taken once more as user nobody, with the default limit of
// locked memory this machine gives (RLIMIT_MEMLOCK, 8 MiB on Debian).
// Goal: with the real-time policy the beacon's CPU within 2 x the bare
// keyer's; in every row its locked memory within 8 MiB.
//
// Usage: idle_benchmark [seconds]   (run from the build directory; 30 s of
// keying by default)
// Environment: LF_TEST_BIN (where lfbeacon is; default: the build directory
// this benchmark was built in).
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/reference_keyer.h"
#include "bench/stats.h"
#include "services/device/ports.h"
#include "services/device/realtime.h"
#include "tests/support/process.h"
#include "tests/support/trace.h"

using namespace lf::test;
using lf::bench::elements;
using lf::bench::monotonicNow;
using lf::bench::toTimespec;
using lf::bench::percentile;

namespace {

constexpr std::uint16_t kControlPort = lf::port::kLpt1Control;
constexpr std::uint8_t kKeyDown = 5;
constexpr double kStartUpSeconds = 1.8;  // banner, calibration and search before the keying
constexpr double kWpm = 13;
constexpr const char* kText = "PARIS TEST 73";
constexpr auto kBareSpin = std::chrono::microseconds(200);
constexpr double kCpuGoalRatio = 2.0;
constexpr long kLockedGoalKb = 8 * 1024;

// Run time of every thread of `pid` so far, in seconds.
double runSeconds(int pid) {
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns) total += ns / 1e9;
    }
    return total;
}

// A field of /proc/PID/status in kB (-1 when it cannot be read).
long statusKb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

// The reference: sleep until the fixed stretch before each key change's
// absolute deadline, spin the rest, write the trace line.
void runBareKeyer(double stopAfter, const std::string& tracePath) {
    (void)lf::checkPreciseTiming();  // the beacon's priority and locks
    lf::beginPreciseTiming();
    const int fd = ::open(tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const auto origin = monotonicNow();
    const auto unit = std::chrono::nanoseconds(std::llround(1.2 / kWpm * 1e9));
    auto deadline = origin + std::chrono::nanoseconds(std::llround(kStartUpSeconds * 1e9));
    const auto stop = origin + std::chrono::nanoseconds(std::llround(stopAfter * 1e9));
    const auto sequence = elements(kText);
    for (std::size_t i = 0; deadline < stop; i = (i + 1) % sequence.size()) {
        const timespec ts = toTimespec(deadline - kBareSpin);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
        while (monotonicNow() < deadline) {
        }
        char line[64];
        const int n = std::snprintf(line, sizeof line, "%.6f %04X %02X\n",
                                    std::chrono::duration<double>(monotonicNow() - origin).count(), kControlPort,
                                    sequence[i].first ? kKeyDown : 0);
        if (fd >= 0 && ::write(fd, line, static_cast<std::size_t>(n)) < 0) {
        }
        deadline += unit * sequence[i].second;
    }
    if (fd >= 0) ::close(fd);
}

// Every mark and gap but the last, as |measured - nominal| in ms.
std::vector<double> deviationsMs(const std::string& trace) {
    const auto marks = keyIntervals(parseTrace(trace), kControlPort, kKeyDown);
    const double unit = 1.2 / kWpm;
    auto nominal = [unit](double length, bool mark) {
        const double units = length / unit;
        if (mark) return units < 2 ? unit : 3 * unit;
        return units < 2 ? unit : units < 6 ? 3 * unit : 9 * unit;
    };
    std::vector<double> out;
    for (std::size_t i = 0; i + 1 < marks.size(); ++i) {
        const double length = marks[i].second - marks[i].first;
        const double gap = marks[i + 1].first - marks[i].second;
        out.push_back(std::fabs(length - nominal(length, true)) * 1000);
        out.push_back(std::fabs(gap - nominal(gap, false)) * 1000);
    }
    return out;
}

std::string selfPath() { return std::filesystem::canonical("/proc/self/exe").string(); }

struct Measured {
    double cpu = -1;  // share of one core while keying
    long lockedKb = -1;
    long residentKb = -1;
    std::vector<double> deviations;
};

// Samples `pid` over the keying: CPU from a moment well inside it to one
// near its end, the memory in the middle.
std::thread sample(int pid, double seconds, Measured& into) {
    return std::thread([pid, seconds, &into] {
        std::this_thread::sleep_for(std::chrono::duration<double>(kStartUpSeconds + 1));
        const auto t0 = std::chrono::steady_clock::now();
        const double a = runSeconds(pid);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 0.4));
        into.lockedKb = statusKb(pid, "VmLck");
        into.residentKb = statusKb(pid, "VmRSS");
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 0.4));
        const double b = runSeconds(pid);
        const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - t0;
        if (b >= a && a > 0) into.cpu = (b - a) / taken.count();
    });
}

// `cpuGoal`: with the real-time policy, where a wake-up is late by tens of
// microseconds and the beacon's spin comes down to match. Without it the
// beacon spins 1.5 ms and buys accuracy the bare keyer's short stretch does
// not have: shown beside it, no goal.
bool runRow(double seconds, const char* who, bool cpuGoal) {
    const double end = kStartUpSeconds + seconds;
    TempDir beaconDir;
    TempDir bareDir;
    char config[128];
    std::snprintf(config, sizeof config, "\"%s\",1325,132,175000,%g,890,888,5,0,0\r\n", kText, kWpm);
    beaconDir.write("LFKY.CFG", config);

    Measured beacon;
    Measured bare;
    std::thread beaconSampler;
    std::thread bareSampler;
    std::thread beaconRun([&] {
        ProcessOptions options = inDirectory(beaconDir, {"LF_TRACE=" + beaconDir.file("trace")});
        options.closeInputAtEnd = false;
        options.signalAfterSeconds = end;
        options.signal = 15;
        options.timeoutSeconds = end + 30;
        options.started = [&](int pid) { beaconSampler = sample(pid, seconds, beacon); };
        const ProcessResult result = runProcess(programPath("lfbeacon"), options);
        if (result.status != 128 + 15) {
            std::printf("the beacon ended with status %d:\n%s\n", result.status, result.output.c_str());
        }
    });
    std::thread bareRun([&] {
        ProcessOptions options;
        char settings[512];
        std::snprintf(settings, sizeof settings, "%g\t%s", end, bareDir.file("bare").c_str());
        options.environment = {std::string("LF_BENCH_IDLE_BARE=") + settings};
        options.closeInputAtEnd = false;
        options.timeoutSeconds = end + 30;
        options.started = [&](int pid) { bareSampler = sample(pid, seconds, bare); };
        runProcess(selfPath(), options);
    });
    beaconRun.join();
    bareRun.join();
    if (beaconSampler.joinable()) beaconSampler.join();
    if (bareSampler.joinable()) bareSampler.join();
    beacon.deviations = deviationsMs(beaconDir.read("trace"));
    bare.deviations = deviationsMs(bareDir.read("bare"));

    const double ratio = bare.cpu > 0 ? beacon.cpu / bare.cpu : 0;
    const bool cpuOk = beacon.cpu >= 0 && bare.cpu > 0 && ratio <= kCpuGoalRatio;
    const bool lockedOk = beacon.lockedKb >= 0 && beacon.lockedKb <= kLockedGoalKb;
    std::printf("%-10s %-7s %8.3f %8ld %8ld %8.3f %8.3f %6zu\n", who, "beacon", beacon.cpu * 100, beacon.lockedKb,
                beacon.residentKb, percentile(beacon.deviations, 0.99), percentile(beacon.deviations, 1.0),
                beacon.deviations.size());
    std::printf("%-10s %-7s %8.3f %8ld %8ld %8.3f %8.3f %6zu\n", who, "bare", bare.cpu * 100, bare.lockedKb,
                bare.residentKb, percentile(bare.deviations, 0.99), percentile(bare.deviations, 1.0),
                bare.deviations.size());
    if (cpuGoal) {
        std::printf("%-10s CPU ratio %.2f (goal %.0f x: %s); locked %ld kB (goal 8 MiB: %s)\n", who, ratio,
                    kCpuGoalRatio, cpuOk ? "met" : "MISSED", beacon.lockedKb, lockedOk ? "met" : "MISSED");
    } else {
        std::printf("%-10s CPU ratio %.2f (no goal without the real-time policy); locked %ld kB (goal 8 MiB: %s)\n",
                    who, ratio, beacon.lockedKb, lockedOk ? "met" : "MISSED");
    }
    return (cpuOk || !cpuGoal) && lockedOk;
}

void printHeader() {
    std::printf("%-10s %-7s %8s %8s %8s %8s %8s %6s\n", "as", "keyer", "CPU %", "VmLck kB", "VmRSS kB", "p99 ms",
                "max ms", "count");
}

bool runUnprivileged(double seconds) {
    return lf::bench::asNobody([seconds] { return runRow(seconds, "nobody", false); });
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* settings = std::getenv("LF_BENCH_IDLE_BARE")) {
        std::istringstream fields(settings);
        std::string stopAfter;
        std::string path;
        std::getline(fields, stopAfter, '\t');
        std::getline(fields, path, '\t');
        runBareKeyer(std::atof(stopAfter.c_str()), path);
        return 0;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The beacon runs in a directory of its own: its path must be absolute.
    if (!std::getenv("LF_TEST_BIN")) {
        const auto self = std::filesystem::canonical("/proc/self/exe");
        setenv("LF_TEST_BIN", self.parent_path().parent_path().c_str(), 1);
    }
    rlimit memlock{};
    getrlimit(RLIMIT_MEMLOCK, &memlock);
    std::printf("At %g WPM, %g s of keying; RLIMIT_MEMLOCK %s\n", kWpm, seconds,
                memlock.rlim_cur == RLIM_INFINITY ? "unlimited"
                                                  : (std::to_string(memlock.rlim_cur / 1024) + " kB").c_str());
    printHeader();
    const bool root = geteuid() == 0;
    bool ok = runRow(seconds, root ? "root" : "this user", root);
    if (root) ok = runUnprivileged(seconds) && ok;
    std::printf("\ngoal (with the real-time policy the beacon's CPU within %.0f x the bare keyer's; its locked "
                "memory within 8 MiB): %s\n",
                kCpuGoalRatio, ok ? "met" : "missed");
    return 0;
}
