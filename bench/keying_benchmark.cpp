// Keying accuracy of the beacon beside a bare clock-deadline keyer, in one
// run: lfbeacon keys a known identifier on the simulated PC while a thread of
// this program keys the same elements by sleeping to absolute deadlines on
// the monotonic clock, at the same priority (the beacon's own timing set-up,
// taken the way the beacon takes it: no pin, no busy wait). Both write a
// time-stamped line per key change; every mark and gap is compared with its
// nominal length (one unit is 1.2 / wpm seconds). Then the same again with
// every core busy, once with the beacon pinned (LF_CPU); then beside other
// beacons: while a second beacon starts three times beside it on the same
// CPU, and six beacons on two CPUs. Run as root, the whole table is then run
// once more as an unprivileged user (nobody: nice 0, no real-time policy).
//
// Usage: keying_benchmark [seconds-per-speed [groups]]   (run from the build
// directory); groups: a comma list of idle, loaded, pinned, beside, six (all
// by default).
// Environment: LF_TEST_BIN (where lfbeacon is; default: the build directory
// this benchmark was built in).
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "beacon/beacon.h"
#include "bench/reference_keyer.h"
#include "bench/stats.h"
#include "services/device/ports.h"
#include "services/device/realtime.h"
#include "tests/support/process.h"
#include "tests/support/trace.h"

using namespace lf::test;
using lf::bench::mean;
using lf::bench::percentile;
using lf::bench::elements;
using lf::bench::monotonicNow;
using lf::bench::toTimespec;

namespace {

constexpr std::uint16_t kControlPort = lf::port::kLpt1Control;
constexpr std::uint8_t kKeyDown = 5;
constexpr double kStartUpSeconds = 1.8;  // banner, calibration and search before the keying

struct Stats {
    std::vector<double> relativeErrors;  // (measured - nominal) / nominal
    std::vector<double> deviationsMs;    // |measured - nominal| in ms
};

void add(Stats& stats, double measured, double nominal) {
    stats.relativeErrors.push_back((measured - nominal) / nominal);
    stats.deviationsMs.push_back(std::fabs(measured - nominal) * 1000.0);
}

constexpr int kKinds = 5;
const char* const kKindNames[kKinds] = {"dot", "dash", "gap/elem", "gap/char", "gap/word"};

std::vector<Stats> measure(const std::string& trace, double wpm) {
    const auto marks = keyIntervals(parseTrace(trace), kControlPort, kKeyDown);
    const double unit = 1.2 / wpm;
    std::vector<Stats> kinds(kKinds);
    // The last mark may be cut short by the end of the run.
    const std::size_t count = marks.empty() ? 0 : marks.size() - 1;
    for (std::size_t i = 0; i < count; ++i) {
        const double length = marks[i].second - marks[i].first;
        if (length < 2 * unit) add(kinds[0], length, unit);
        else add(kinds[1], length, 3 * unit);
        const double gap = marks[i + 1].first - marks[i].second;
        // Word gap: element gap, character gap, then the blank's own word
        // gap and character gap: 1 + 2 + 4 + 2 units.
        if (gap < 2 * unit) add(kinds[2], gap, unit);
        else if (gap < 6 * unit) add(kinds[3], gap, 3 * unit);
        else add(kinds[4], gap, 9 * unit);
    }
    return kinds;
}

double cpuSecondsOfThread() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double cpuSecondsOfProcess(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(all.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
        if (i == 15) break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The reference: the same elements at the same speed, each key change at an
// absolute deadline (start + the nominal lengths so far), written as a trace
// line the moment the sleep ends.
struct BareKeyer {
    std::string text;
    double wpm = 13;
    double startAfter = 0;
    double stopAfter = 0;
    std::string tracePath;
    int cpu = -1;         // pinned there when not -1
    double cpuShare = 0;  // of one core, while keying

    void run() {
        if (cpu >= 0) {
            cpu_set_t only;
            CPU_ZERO(&only);
            CPU_SET(cpu, &only);
            sched_setaffinity(0, sizeof only, &only);
        }
        // The beacon's priority and locks, taken as the beacon takes them.
        (void)lf::checkPreciseTiming();
        lf::beginPreciseTiming();
        const int fd = ::open(tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const auto origin = monotonicNow();
        const auto unit = std::chrono::nanoseconds(std::llround(1.2 / wpm * 1e9));
        auto deadline = origin + std::chrono::nanoseconds(std::llround(startAfter * 1e9));
        const auto stop = origin + std::chrono::nanoseconds(std::llround(stopAfter * 1e9));
        const auto sequence = elements(text);
        const double cpuStart = cpuSecondsOfThread();
        const auto keyingStart = deadline;
        for (std::size_t i = 0; deadline < stop; i = (i + 1) % sequence.size()) {
            const timespec ts = toTimespec(deadline);
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
            }
            const auto now = monotonicNow();
            char line[64];
            const int n = std::snprintf(line, sizeof line, "%.6f %04X %02X\n",
                                        std::chrono::duration<double>(now - origin).count(), kControlPort,
                                        sequence[i].first ? kKeyDown : 0);
            if (fd >= 0 && ::write(fd, line, static_cast<std::size_t>(n)) < 0) {
            }
            deadline += unit * sequence[i].second;
        }
        cpuShare = (cpuSecondsOfThread() - cpuStart) / std::chrono::duration<double>(stop - keyingStart).count();
        if (fd >= 0) ::close(fd);
    }
};

// This benchmark run again as a helper process (see main): each in a session
// of its own, as the beacon is, so that the scheduler's session groups
// (autogroup) treat the bare keyer, the load and the beacon alike.
std::string selfPath() { return std::filesystem::canonical("/proc/self/exe").string(); }

// One spinning thread per core, at normal priority, in a process of its own
// (other programs on the machine), until stop.
struct Load {
    std::thread runner;
    std::atomic<int> pid{0};
    void start(unsigned n) {
        runner = std::thread([this, n] {
            ProcessOptions options;
            options.environment = {"LF_BENCH_LOAD=" + std::to_string(n)};
            options.closeInputAtEnd = false;
            options.timeoutSeconds = 24 * 3600;
            options.started = [this](int child) { pid = child; };
            runProcess(selfPath(), options);
        });
        while (pid.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its threads spinning
    }
    void stop() {
        if (!runner.joinable()) return;
        kill(pid.load(), SIGTERM);
        runner.join();
        pid = 0;
    }
};

void spinForever(unsigned n) {
    std::vector<std::thread> spinners;
    for (unsigned i = 0; i < n; ++i)
        spinners.emplace_back([] {
            for (;;) asm volatile("" ::: "memory");
        });
    for (auto& t : spinners) t.join();
}

struct Speed {
    double wpm;
    const char* text;
    double seconds;  // keying time
};

// One row of the table: what runs beside the measured beacon.
struct Row {
    Speed speed;
    int beacons = 1;                  // measured beacons, started together
    std::vector<int> cpus;            // all of them, and the bare keyer, run here (empty: anywhere)
    std::vector<double> neighbours;   // a neighbour beacon starts this many seconds into the keying
    int pinCpu = -1;                  // LF_CPU for the beacon (the bare keyer pins to the CPU below)
    bool worstGoal = false;           // no element off by more than 1 ms (beside other beacons)
    bool goal = true;                 // false: shown for comparison only
};

Row rowOf(const Speed& speed) {
    Row row;
    row.speed = speed;
    return row;
}

constexpr double kNeighbourSeconds = 2.5;  // a neighbour's run: start-up, then a little keying
constexpr double kWorstGoalMs = 1.0;

std::string configuration(const Speed& speed) {
    char wpmText[32];
    std::snprintf(wpmText, sizeof wpmText, "%g", speed.wpm);
    return std::string("\"") + speed.text + "\",1325,132,175000," + wpmText + ",890,888,5,0,0\r\n";
}

// The calling thread's CPUs for the row (its children and threads inherit
// them); put back on destruction.
class RowAffinity {
public:
    explicit RowAffinity(const std::vector<int>& cpus) : set_(!cpus.empty()) {
        if (!set_) return;
        sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t only;
        CPU_ZERO(&only);
        for (int cpu : cpus) CPU_SET(cpu, &only);
        sched_setaffinity(0, sizeof only, &only);
    }
    ~RowAffinity() {
        if (set_) sched_setaffinity(0, sizeof before_, &before_);
    }
    RowAffinity(const RowAffinity&) = delete;
    RowAffinity& operator=(const RowAffinity&) = delete;

private:
    bool set_;
    cpu_set_t before_{};
};

// Every deviation of a group of rows, the beacon's and the bare keyer's, for
// one figure over the group: a row's 99th percentile of a few dozen elements
// is its worst element.
struct Pool {
    std::vector<double> beacon;
    std::vector<double> bare;
};
Pool* gPool = nullptr;

void printPool(const char* name, const Pool& pool) {
    const double p99 = percentile(pool.beacon, 0.99);
    const double bareP99 = percentile(pool.bare, 0.99);
    std::printf("%s, all elements: beacon p99 %.3f ms, max %.3f ms (%zu); bare keyer p99 %.3f ms, max %.3f ms; "
                "ratio %.2f\n",
                name, p99, percentile(pool.beacon, 1.0), pool.beacon.size(), bareP99, percentile(pool.bare, 1.0),
                bareP99 > 0 ? p99 / bareP99 : 0.0);
}

bool runRow(const Row& row, bool privileged) {
    const Speed& speed = row.speed;
    const double end = kStartUpSeconds + speed.seconds;
    const RowAffinity affinity(row.cpus);

    TempDir bareDir;
    BareKeyer bare;
    bare.text = speed.text;
    bare.wpm = speed.wpm;
    bare.startAfter = kStartUpSeconds;
    bare.stopAfter = end;
    bare.tracePath = bareDir.file("bare");
    if (row.pinCpu > 0) bare.cpu = row.pinCpu - 1;

    std::vector<std::unique_ptr<TempDir>> dirs;
    for (int b = 0; b < row.beacons; ++b) {
        dirs.push_back(std::make_unique<TempDir>());
        dirs.back()->write("LFKY.CFG", configuration(speed));
    }
    double beaconCpu = -1;
    std::thread sampler;
    std::vector<std::thread> beacons;
    for (int b = 0; b < row.beacons; ++b) {
        std::vector<std::string> env = {"LF_TRACE=" + dirs[b]->file("trace")};
        if (row.pinCpu >= 0) env.push_back("LF_CPU=" + std::to_string(row.pinCpu));
        ProcessOptions options = inDirectory(*dirs[b], env);
        options.closeInputAtEnd = false;
        options.signalAfterSeconds = end;
        options.signal = 15;
        options.timeoutSeconds = end + 30;
        if (b == 0) {
            options.started = [&](int pid) {
                // Well inside the keying: under load this thread may wake late.
                sampler = std::thread([&, pid] {
                    std::this_thread::sleep_for(std::chrono::duration<double>(kStartUpSeconds + 0.5));
                    const auto t0 = std::chrono::steady_clock::now();
                    const double a = cpuSecondsOfProcess(pid);
                    std::this_thread::sleep_for(std::chrono::duration<double>(speed.seconds * 0.6));
                    const double b = cpuSecondsOfProcess(pid);
                    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - t0;
                    if (a > 0 && b >= a) beaconCpu = (b - a) / taken.count();
                });
            };
        }
        beacons.emplace_back([options, b] {
            const ProcessResult result = runProcess(programPath("lfbeacon"), options);
            if (result.status != 128 + 15) {
                std::printf("beacon %d ended with status %d%s:\n%s\n", b, result.status,
                            result.timedOut ? " (timed out)" : "", result.output.c_str());
            }
        });
    }
    std::vector<std::thread> neighbours;
    for (const double after : row.neighbours) {
        neighbours.emplace_back([&speed, after] {
            std::this_thread::sleep_for(std::chrono::duration<double>(kStartUpSeconds + after));
            TempDir dir;
            dir.write("LFKY.CFG", configuration(speed));
            ProcessOptions options = inDirectory(dir);
            options.closeInputAtEnd = false;
            options.signalAfterSeconds = kNeighbourSeconds;
            options.signal = 15;
            options.timeoutSeconds = kNeighbourSeconds + 30;
            runProcess(programPath("lfbeacon"), options);
        });
    }
    std::thread keyer([&] {
        ProcessOptions options;
        char settings[512];
        std::snprintf(settings, sizeof settings, "%s\t%g\t%g\t%g\t%s\t%d", bare.text.c_str(), bare.wpm, bare.startAfter,
                      bare.stopAfter, bare.tracePath.c_str(), bare.cpu);
        options.environment = {std::string("LF_BENCH_BARE=") + settings};
        options.closeInputAtEnd = false;
        options.timeoutSeconds = end + 30;
        runProcess(selfPath(), options);
        bare.cpuShare = std::atof(bareDir.read("bare.cpu").c_str());
    });
    for (auto& t : beacons) t.join();
    for (auto& t : neighbours) t.join();
    keyer.join();
    if (sampler.joinable()) sampler.join();

    std::vector<Stats> beacon(kKinds);
    for (const auto& dir : dirs) {
        const auto one = measure(dir->read("trace"), speed.wpm);
        for (int k = 0; k < kKinds; ++k) {
            beacon[k].relativeErrors.insert(beacon[k].relativeErrors.end(), one[k].relativeErrors.begin(),
                                            one[k].relativeErrors.end());
            beacon[k].deviationsMs.insert(beacon[k].deviationsMs.end(), one[k].deviationsMs.begin(),
                                          one[k].deviationsMs.end());
        }
    }
    const auto reference = measure(bareDir.read("bare"), speed.wpm);
    // The first key-down on the beacon's clock, which starts with the program.
    const auto firstMarks = keyIntervals(parseTrace(dirs[0]->read("trace")), kControlPort, kKeyDown);
    const double startUp = firstMarks.empty() ? -1 : firstMarks.front().first;
    bool ok = true;
    for (int k = 0; k < kKinds; ++k) {
        if (beacon[k].deviationsMs.empty()) continue;
        const double meanErr = mean(beacon[k].relativeErrors) * 100.0;
        const double p99 = percentile(beacon[k].deviationsMs, 0.99);
        const double worst = percentile(beacon[k].deviationsMs, 1.0);
        const double bareMean = mean(reference[k].relativeErrors) * 100.0;
        const double bareP99 = percentile(reference[k].deviationsMs, 0.99);
        const double bareWorst = percentile(reference[k].deviationsMs, 1.0);
        bool within = std::fabs(meanErr) <= 0.3 && p99 <= std::max(0.5, 1.5 * bareP99);
        if (row.worstGoal && privileged) within = within && worst <= kWorstGoalMs;
        if (row.goal) ok = ok && within;
        if (gPool) {
            gPool->beacon.insert(gPool->beacon.end(), beacon[k].deviationsMs.begin(), beacon[k].deviationsMs.end());
            gPool->bare.insert(gPool->bare.end(), reference[k].deviationsMs.begin(), reference[k].deviationsMs.end());
        }
        std::printf("%-6g %-9s %6zu %10.3f %8.3f %8.3f %10.3f %8.3f %8.3f %7.2f %5s\n", speed.wpm, kKindNames[k],
                    beacon[k].deviationsMs.size(), meanErr, p99, worst, bareMean, bareP99, bareWorst,
                    bareP99 > 0 ? p99 / bareP99 : 0.0, !row.goal ? "-" : within ? "ok" : "MISS");
    }
    if (beaconCpu < 0) {
        std::printf("%-6g CPU while keying: beacon not sampled, bare keyer %.1f %%; first key-down %.2f s\n",
                    speed.wpm, bare.cpuShare * 100, startUp);
    } else {
        std::printf("%-6g CPU while keying: beacon %.1f %% of a core, bare keyer %.1f %%; first key-down %.2f s\n",
                    speed.wpm, beaconCpu * 100, bare.cpuShare * 100, startUp);
    }
    return ok;
}

void printHeader(const char* title) {
    std::printf("\n%s\n", title);
    std::printf("%-6s %-9s %6s %10s %8s %8s %10s %8s %8s %7s\n", "wpm", "element", "count", "mean err%", "p99 ms",
                "max ms", "bare err%", "bare p99", "bare max", "ratio");
}

std::string gGroups = "idle,loaded,pinned,beside,six";

bool wanted(const char* group) { return ("," + gGroups + ",").find(std::string(",") + group + ",") != std::string::npos; }

// The whole table; true when every row meets its goal.
bool runTable(double secondsPerSpeed, bool privileged) {
    // Every element, both element gaps and the word gap occur in this text.
    const Speed speeds[] = {
        {5, "PARIS TEST 73", secondsPerSpeed},
        {13, "PARIS TEST 73", secondsPerSpeed},
        {25, "PARIS TEST 73", secondsPerSpeed},
        {40, "PARIS TEST 73", secondsPerSpeed},
        {0.4, "E TE", std::max(secondsPerSpeed, 45.0)},  // QRSS: dots of 3 s
    };
    bool allWithinGoal = true;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int lastCpu = static_cast<int>(cores) - 1;
    for (const bool loaded : {false, true}) {
        Load load;
        if (loaded && (wanted("loaded") || wanted("pinned"))) load.start(cores);
        if (wanted(loaded ? "loaded" : "idle")) {
            printHeader(loaded ? "Every core busy (one spinning thread per core):" : "Idle:");
            Pool pool;
            gPool = &pool;
            for (const Speed& speed : speeds) allWithinGoal = runRow(rowOf(speed), privileged) && allWithinGoal;
            gPool = nullptr;
            printPool(loaded ? "Every core busy" : "Idle", pool);
        }
        if (loaded && cores > 2 && wanted("pinned")) {
            printHeader("Every core busy, the beacon pinned (LF_CPU), the bare keyer pinned to the CPU below "
                        "(for comparison, no goal):");
            Row pinned = rowOf(speeds[2]);
            pinned.pinCpu = lastCpu;
            pinned.goal = false;
            allWithinGoal = runRow(pinned, privileged) && allWithinGoal;
        }
        load.stop();
    }
    if (cores > 2 && wanted("beside")) {
        printHeader("A second beacon started three times beside it, all on CPU 1:");
        Row beside = rowOf({5, "PARIS TEST 73", std::max(secondsPerSpeed, 10.0)});
        beside.cpus = {1};
        beside.neighbours = {1, 4, 7};
        beside.worstGoal = true;
        allWithinGoal = runRow(beside, privileged) && allWithinGoal;
    }
    if (cores > 2 && wanted("six")) {
        printHeader("Six beacons on CPUs 1 and 2 (all six measured together; the bare keyer beside them):");
        Row six = rowOf({25, "PARIS TEST 73", secondsPerSpeed});
        six.beacons = 6;
        six.cpus = {1, 2};
        six.worstGoal = true;
        allWithinGoal = runRow(six, privileged) && allWithinGoal;
    }
    return allWithinGoal;
}

// The table once more as an unprivileged user.
bool runUnprivileged(double secondsPerSpeed) {
    return lf::bench::asNobody([secondsPerSpeed] { return runTable(secondsPerSpeed, false); });
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* load = std::getenv("LF_BENCH_LOAD")) {
        spinForever(static_cast<unsigned>(std::atoi(load)));
        return 0;
    }
    if (const char* settings = std::getenv("LF_BENCH_BARE")) {
        std::istringstream fields(settings);
        BareKeyer bare;
        std::string field;
        std::getline(fields, bare.text, '\t');
        std::getline(fields, field, '\t');
        bare.wpm = std::atof(field.c_str());
        std::getline(fields, field, '\t');
        bare.startAfter = std::atof(field.c_str());
        std::getline(fields, field, '\t');
        bare.stopAfter = std::atof(field.c_str());
        std::getline(fields, bare.tracePath, '\t');
        std::getline(fields, field, '\t');
        bare.cpu = std::atoi(field.c_str());
        bare.run();
        std::ofstream(bare.tracePath + ".cpu") << bare.cpuShare << "\n";
        return 0;
    }
    const double secondsPerSpeed = argc > 1 ? std::atof(argv[1]) : 15.0;
    if (argc > 2) gGroups = argv[2];
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as it is measured, also into a file
    // The beacon runs in a directory of its own: its path must be absolute.
    if (!std::getenv("LF_TEST_BIN")) {
        const auto self = std::filesystem::canonical("/proc/self/exe");
        setenv("LF_TEST_BIN", self.parent_path().parent_path().c_str(), 1);
    }
    const bool root = geteuid() == 0;
    std::printf("%s\n", root ? "Privileged (root: the real-time policy):"
                             : "As this user (run as root for the real-time rows as well):");
    bool allWithinGoal = runTable(secondsPerSpeed, root);
    if (root) {
        std::printf("\nUnprivileged (user nobody: nice 0, no real-time policy):\n");
        allWithinGoal = runUnprivileged(secondsPerSpeed) && allWithinGoal;
    }
    std::printf("\ngoal (mean error within 0.3 %%, p99 deviation within the larger of 0.5 ms and 1.5 x the bare "
                "keyer's; beside other beacons, with the real-time policy, no element off by more than 1 ms): %s\n",
                allWithinGoal ? "met" : "missed");
    return 0;
}
