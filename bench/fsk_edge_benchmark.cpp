// Where FSK keying puts its frequency edges, beside a bare keyer, in one run:
// lfbeacon keys "E TE" with LF_KEYING=fsk:50 into a WAV tone while a thread
// of this program shifts a WAV tone of its own at absolute deadlines on the
// monotonic clock (start + the nominal lengths so far), at the same priority.
// Both files are read back the same way: every frequency edge is found where
// the phase lines of the cycles before and after it meet, and each span
// between two edges is compared with its nominal length (one unit is
// 1.2 / wpm s). The station has a fixed ratio of 1, so the tone moves by the
// whole 50 Hz and an edge can be told to a fraction of a sample. Then the
// same again with every core busy.
//
// Usage: fsk_edge_benchmark [seconds-at-12-wpm] [idle]   (run from the build
// directory; "idle" leaves out the run with every core busy)
// Environment: LF_TEST_BIN (where lfbeacon is; default: the build directory
// this benchmark was built in).
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "beacon/beacon.h"
#include "bench/reference_keyer.h"
#include "bench/stats.h"
#include "services/device/realtime.h"
#include "services/device/tone_outputs/wav_tone_output.h"
#include "tests/services/device/tone_outputs/wav_reader.h"
#include "tests/support/process.h"

using namespace lf::test;
using lf::bench::mean;
using lf::bench::percentile;
using lf::bench::monotonicNow;

namespace {

constexpr double kStartUpSeconds = 1.8;  // banner, calibration and search before the keying
constexpr double kShiftHz = 50;
// LFKY.CFG asks for 1325 Hz with a fixed ratio of 1: the search takes tone
// 1324, channel 2's count 1193180 / 1324 = 901.
constexpr std::uint32_t kDivisor = 901;
constexpr double kRate = lf::backend::kSampleRate;

// The FSK marks and spaces of `text` as (mark?, length in units): the key
// changes with the spaces joined.
std::vector<std::pair<bool, int>> marksAndSpaces(const std::string& text) {
    std::vector<std::pair<bool, int>> out;
    for (const auto& [mark, units] : lf::bench::elements(text)) {
        if (!out.empty() && out.back().first == mark) {
            out.back().second += units;
        } else {
            out.emplace_back(mark, units);
        }
    }
    return out;
}

// The reference: the same marks and spaces at the same speed, each shift at
// an absolute deadline, handed to a WAV tone of its own the moment the sleep
// ends, as the beacon hands its shifts to its tone output.
struct BareKeyer {
    std::string text;
    double wpm = 12;
    double startAfter = 0;
    double stopAfter = 0;
    std::string wavPath;

    void run() {
        (void)lf::checkPreciseTiming();  // the beacon's priority and locks
        lf::beginPreciseTiming();
        const auto origin = monotonicNow();
        const auto seconds = [](std::chrono::nanoseconds t) { return std::chrono::duration<double>(t).count(); };
        lf::backend::WavToneOutput wav(wavPath, seconds(origin));
        wav.apply(seconds(origin), {true, kDivisor, 0}, lf::Site::current());
        const auto unit = std::chrono::nanoseconds(std::llround(1.2 / wpm * 1e9));
        auto deadline = origin + std::chrono::nanoseconds(std::llround(startAfter * 1e9));
        const auto stop = origin + std::chrono::nanoseconds(std::llround(stopAfter * 1e9));
        const auto sequence = marksAndSpaces(text);
        for (std::size_t i = 0; deadline < stop; i = (i + 1) % sequence.size()) {
            const timespec ts{static_cast<time_t>(deadline.count() / 1'000'000'000),
                              static_cast<long>(deadline.count() % 1'000'000'000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
            }
            wav.apply(seconds(monotonicNow()), {true, kDivisor, sequence[i].first ? kShiftHz : 0},
                      lf::Site::current());
            deadline += unit * sequence[i].second;
        }
        wav.finish(seconds(monotonicNow()));
    }
};

struct Load {
    std::atomic<bool> quit{false};
    std::vector<std::thread> spinners;
    void start(unsigned n) {
        for (unsigned i = 0; i < n; ++i)
            spinners.emplace_back([this] {
                const sched_param normal{};
                sched_setscheduler(0, SCHED_OTHER, &normal);
                while (!quit.load(std::memory_order_relaxed)) {
                }
            });
    }
    void stop() {
        quit = true;
        for (auto& t : spinners) t.join();
        spinners.clear();
        quit = false;
    }
};

/// Frequency edges of the tone in `path`, in seconds from the file's start.
std::vector<double> frequencyEdges(const std::string& path, double wpm) {
    const Wav wav = readWav(path);
    const auto crossings = risingCrossings(wav.samples);
    const double base = kRate / (1193180.0 / kDivisor), shifted = kRate / (1193180.0 / kDivisor + kShiftHz);
    const double middle = (base + shifted) / 2;
    const double cyclesPerDot = 1.2 / wpm * kRate / base;
    const std::size_t aside = std::min<std::size_t>(200, std::size_t(cyclesPerDot / 2) - 2);
    std::vector<double> edges;
    int side = -1;  // 0 base, 1 shifted, -1 not yet known (silence, a restart of the tone)
    for (std::size_t k = 1; k < crossings.size(); ++k) {
        const double period = crossings[k] - crossings[k - 1];
        if (period < shifted * 0.9 || period > base * 1.1) {
            side = -1;
            continue;
        }
        const int now = period < middle ? 1 : 0;
        if (side >= 0 && now != side) {
            const double meet = frequencyEdgeNear(crossings, crossings[k], aside, (base - shifted) / 2);
            if (!std::isnan(meet)) edges.push_back(meet / kRate);
        }
        side = now;
    }
    return edges;
}

struct Spread {
    std::vector<double> errorsMs;      // span - nominal
    std::vector<double> deviationsMs;  // |span - nominal|
};

// Each span between two edges against its nominal whole number of units;
// the first and last spans may be cut by the start and end of the run.
Spread spread(const std::vector<double>& edges, double wpm) {
    const double unit = 1.2 / wpm;
    Spread s;
    for (std::size_t i = 2; i + 1 < edges.size(); ++i) {
        const double span = edges[i] - edges[i - 1];
        const double nominal = std::max(1.0, std::round(span / unit)) * unit;
        s.errorsMs.push_back((span - nominal) * 1000);
        s.deviationsMs.push_back(std::fabs(span - nominal) * 1000);
    }
    return s;
}

void runSpeed(double wpm, double seconds) {
    TempDir dir;
    char wpmText[32];
    std::snprintf(wpmText, sizeof wpmText, "%g", wpm);
    const char* text = "E TE";
    dir.write("LFKY.CFG", std::string("\"") + text + "\",1325,1,1325," + wpmText + ",890,888,5,0,1\r\n");
    const double end = kStartUpSeconds + seconds;

    BareKeyer bare;
    bare.text = text;
    bare.wpm = wpm;
    bare.startAfter = kStartUpSeconds;
    bare.stopAfter = end;
    bare.wavPath = dir.file("bare.wav");

    ProcessOptions options = inDirectory(dir, {"LF_TONE=wav:" + dir.file("tone.wav"), "LF_KEYING=fsk:50"});
    options.closeInputAtEnd = false;
    options.signalAfterSeconds = end;
    options.signal = 15;
    options.timeoutSeconds = end + 30;
    std::thread keyer([&] { bare.run(); });
    runProcess(programPath("lfbeacon"), options);
    keyer.join();

    const Spread beacon = spread(frequencyEdges(dir.file("tone.wav"), wpm), wpm);
    const Spread reference = spread(frequencyEdges(dir.file("bare.wav"), wpm), wpm);
    const double p99 = percentile(beacon.deviationsMs, 0.99);
    const double bareP99 = percentile(reference.deviationsMs, 0.99);
    std::printf("%-6g %6zu %10.4f %10.4f %10.4f %10.4f %10.4f %7.2f\n", wpm, beacon.deviationsMs.size(),
                mean(beacon.errorsMs), p99, percentile(beacon.deviationsMs, 1.0), mean(reference.errorsMs), bareP99,
                bareP99 > 0 ? p99 / bareP99 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    const bool idleOnly = argc > 2 && std::string(argv[2]) == "idle";
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!std::getenv("LF_TEST_BIN")) {
        const auto self = std::filesystem::canonical("/proc/self/exe");
        setenv("LF_TEST_BIN", self.parent_path().parent_path().c_str(), 1);
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("FSK frequency edges: each span between two edges against its nominal length, in ms\n"
                "(one sample of the WAV tone is 0.0208 ms)\n");
    for (const bool loaded : {false, true}) {
        if (loaded && idleOnly) break;
        Load load;
        if (loaded) load.start(cores);
        std::printf("\n%s\n", loaded ? "Every core busy (one spinning thread per core):" : "Idle:");
        std::printf("%-6s %6s %10s %10s %10s %10s %10s %7s\n", "wpm", "spans", "mean err", "p99", "max",
                    "bare mean", "bare p99", "ratio");
        runSpeed(12, seconds);
        runSpeed(0.4, std::max(6 * seconds, 122.0));  // QRSS: dots of 3 s, "E TE" twice
        load.stop();
    }
    return 0;
}
