// When WSPR keying hands its symbol edges to the tone output, beside a bare
// clock, in one run: the beacon's routines send one transmission (162
// symbols of 8192/12000 s) on the monotonic clock, with a UTC clock set so
// that the slot begins a few seconds after the start; a thread of this
// program sleeps to the same absolute deadlines (start + i symbols) at the
// same priority. For each edge, how late the beacon's shift reached the tone
// output and how late the bare thread woke, against the edge's time; and
// the key-down's lateness against the slot. An audio output places each
// shift 25 ms after its time, so a shift later than that finds its sample
// gone. Then the same with every core busy.
//
// Usage: wspr_edge_benchmark [idle]   ("idle" leaves out the run with every
// core busy; each run takes a transmission's 110.6 s)
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "beacon/beacon.h"
#include "bench/stats.h"
#include "services/device/clock.h"
#include "services/device/ports.h"
#include "services/device/realtime.h"
#include "services/device/tone_outputs/emulated_speaker_ports.h"
#include "services/device/tone_outputs/square_wave.h"
#include "tests/support/station.h"

using lf::bench::mean;
using lf::bench::percentile;
using std::chrono::nanoseconds;

namespace {

constexpr double kSymbolSeconds = 8192.0 / 12000;
constexpr int kSymbols = 162;
constexpr int kSlotAfterSeconds = 4;  // the slot begins this long after the run starts

nanoseconds steadyNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::chrono::seconds(t.tv_sec) + nanoseconds(t.tv_nsec);
}

// The system's monotonic clock, with UTC moved so that an even minute is
// `kSlotAfterSeconds` - 1 s away.
class ShiftedUtcClock : public lf::Clock {
public:
    ShiftedUtcClock() {
        const nanoseconds realUtc = lf::Clock::utc();
        const nanoseconds minute = std::chrono::minutes(2);
        const nanoseconds wanted = (realUtc / minute + 10) * minute - std::chrono::seconds(kSlotAfterSeconds - 1);
        offset_ = wanted - realUtc;
    }
    nanoseconds monotonic() override { return steadyNow(); }
    lf::TimeOfDay timeOfDay() override {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(utc()).count() % 86400;
        return lf::TimeOfDay{int(s / 3600), int(s / 60 % 60), int(s % 60), 0};
    }
    nanoseconds utc() override { return lf::Clock::utc() + offset_; }
    void sleepUntil(nanoseconds deadline) override {
        const timespec ts{time_t(deadline.count() / 1'000'000'000), long(deadline.count() % 1'000'000'000)};
        (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }

private:
    nanoseconds offset_{0};
};

// Notes when each shift reaches it, on the monotonic clock.
class ArrivalNotes : public lf::backend::ToneOutput {
public:
    void apply(double seconds, const lf::backend::ToneState& state, const lf::Site&) override {
        if (state.shiftHz == shiftHz_) return;
        shiftHz_ = state.shiftHz;
        arrivals.emplace_back(seconds, std::chrono::duration<double>(steadyNow()).count());
    }
    void finish(double) noexcept override {}
    std::vector<std::pair<double, double>> arrivals;  // (time asked, time it came)

private:
    double shiftHz_ = 0;
};

class KeyNotes : public lf::PortObserver {
public:
    void portWritten(double, std::uint16_t address, std::uint8_t value) override {
        if (address == lf::port::kLpt1Control && value == 5 && first < 0)
            first = std::chrono::duration<double>(steadyNow()).count();
    }
    double first = -1;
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

// The bare clock: wakes at start + i symbols, as the beacon's edges are
// timed, and notes how late.
std::vector<double> bareLateness(nanoseconds start) {
    lf::beginPreciseTiming();
    std::vector<double> late;
    for (int i = 0; i < kSymbols; ++i) {
        const nanoseconds at = start + nanoseconds(std::llround(i * kSymbolSeconds * 1e9));
        const timespec ts{time_t(at.count() / 1'000'000'000), long(at.count() % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        }
        late.push_back(std::chrono::duration<double, std::milli>(steadyNow() - at).count());
    }
    return late;
}

void runOnce() {
    auto output = std::make_unique<ArrivalNotes>();
    ArrivalNotes& notes = *output;
    std::vector<std::unique_ptr<lf::PortDevice>> front;
    auto ports = std::make_unique<lf::backend::EmulatedSpeakerPorts>(std::move(output));
    ports->followShift(lf::backend::SquareWave::shiftResolutionHz());
    front.push_back(std::move(ports));
    lf::test::SimulatedStation station(std::move(front));
    ShiftedUtcClock clock;
    lf::installClock(&clock);
    auto keyNotes = std::make_unique<KeyNotes>();
    KeyNotes& key = *keyNotes;
    lf::portBus().addObserver(std::move(keyNotes));

    lf::beacon::BeaconState state;
    lf::beacon::setDefaults(state);
    lf::beacon::fillCodeTable(state);
    state.message = "";
    state.identifier = "";  // nothing but the wait before the slot
    state.timing.loopSeconds = 0.001f;
    lf::beacon::computeTiming(state);
    state.keying = lf::beacon::parseKeying("wspr:K1ABC:FN42:37:1");
    lf::beacon::setCommandPollForTest([](lf::beacon::BeaconState&) { return lf::beacon::CommandOutcome::Continue; });
    lf::beacon::setRatioRange(state);
    lf::beacon::writeRatioAndStartTone(state);
    station.ticker().tick();
    lf::beacon::synthSearch(state);
    lf::beacon::planWsprTransmission(state);
    const nanoseconds slot = clock.monotonic() + (state.keying.wspr.nextStartUtc - clock.utc());

    (void)lf::checkPreciseTiming();
    std::vector<double> bare;
    std::thread reference([&] { bare = bareLateness(slot); });
    lf::beginPreciseTiming();
    lf::beacon::MorseCursor cursor;
    lf::beacon::runWsprRound(state, cursor);
    reference.join();
    lf::beacon::setCommandPollForTest({});
    lf::installClock(nullptr);

    std::vector<double> beacon;
    for (const auto& [asked, came] : notes.arrivals) {
        if (asked < std::chrono::duration<double>(slot).count() - 0.5) continue;
        beacon.push_back((came - asked) * 1000);
    }
    const double keyLate = (key.first - std::chrono::duration<double>(slot).count()) * 1000;
    const double p99 = percentile(beacon, 0.99), bareP99 = percentile(bare, 0.99);
    std::printf("%6zu %10.4f %10.4f %10.4f %10.4f %10.4f %10.4f %7.2f\n", beacon.size(), keyLate, mean(beacon), p99,
                percentile(beacon, 1.0), mean(bare), bareP99, bareP99 > 0 ? p99 / bareP99 : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    const bool idleOnly = argc > 1 && std::string(argv[1]) == "idle";
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("WSPR symbol edges: how late each shift reached the tone output, against its time, in ms\n"
                "(one transmission of 162 symbols each run; an audio output has 25 ms in hand)\n");
    for (const bool loaded : {false, true}) {
        if (loaded && idleOnly) break;
        Load load;
        if (loaded) load.start(cores);
        std::printf("\n%s\n", loaded ? "Every core busy (one spinning thread per core):" : "Idle:");
        std::printf("%6s %10s %10s %10s %10s %10s %10s %7s\n", "edges", "key late", "mean late", "p99", "max",
                    "bare mean", "bare p99", "ratio");
        runOnce();
        load.stop();
    }
    return 0;
}
