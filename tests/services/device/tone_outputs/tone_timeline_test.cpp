#include "services/device/tone_outputs/tone_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/services/device/tone_outputs/wav_reader.h"

namespace lf::backend {
namespace {

constexpr double kRate = kSampleRate;
constexpr double kPeriod = kRate * 900 / 1193180.0;  // samples per cycle of 1325 Hz

struct Rendered {
    std::vector<std::int16_t> samples;
    std::vector<double> crossings;
    std::size_t silent = 0;  // samples of 0 between the tone's first and last
};

// 1 s of tone, a stop at 0.5 s, then `restart` at 0.5 s + `gap`; 1 s more.
Rendered stopAndStart(double gap, const ToneState& restart) {
    ToneTimeline timeline;
    const ToneState tone{true, 900, 0};
    timeline.note(0.0, tone);
    timeline.note(0.5, {false, 900, tone.shiftHz});
    timeline.note(0.5 + gap, restart);
    Rendered r;
    r.samples.resize(std::size_t(1.5 * kRate));
    timeline.render(0.0, r.samples.data(), r.samples.size());
    r.crossings = test::risingCrossings(r.samples);
    const auto first = std::find_if(r.samples.begin(), r.samples.end(), [](std::int16_t s) { return s != 0; });
    const auto last = std::find_if(r.samples.rbegin(), r.samples.rend(), [](std::int16_t s) { return s != 0; }).base();
    r.silent = std::size_t(std::count(first, last, std::int16_t{0}));
    return r;
}

// The longest and shortest cycle: one tone whose phase ran on has them equal.
std::pair<double, double> cycleRange(const std::vector<double>& crossings) {
    double longest = 0, shortest = 1e9;
    for (std::size_t k = 1; k < crossings.size(); ++k) {
        longest = std::max(longest, crossings[k] - crossings[k - 1]);
        shortest = std::min(shortest, crossings[k] - crossings[k - 1]);
    }
    return {longest, shortest};
}

// The tone driver's refresh: a stop, and the same tone at once, or a moment
// later when the program was held up between the two. The wave runs on.
TEST(ToneTimeline, AStopThatTheSameToneFollowsAtOnceIsNoChange) {
    for (const double gap : {0.0, 0.000002, 0.001, ToneTimeline::kBridgeSeconds - 0.001}) {
        SCOPED_TRACE(gap);
        const Rendered r = stopAndStart(gap, {true, 900, 0});
        EXPECT_EQ(r.silent, 0u);
        const auto [longest, shortest] = cycleRange(r.crossings);
        EXPECT_NEAR(longest, kPeriod, 0.15);
        EXPECT_NEAR(shortest, kPeriod, 0.15);
    }
}

// What is a change stays one: a silence longer than a refresh's, a new
// count, a new shift. The tone then begins anew after its silence.
TEST(ToneTimeline, ARealSilenceOrAnotherToneIsKept) {
    struct Case {
        const char* name;
        double gap;
        ToneState restart;
        double silentSeconds;
    };
    for (const Case& c : {Case{"a silence past the bridge", 0.03, {true, 900, 0}, 0.03},
                          Case{"another count", 0.001, {true, 901, 0}, 0.001},
                          Case{"another shift", 0.001, {true, 900, 0.5}, 0.001}}) {
        SCOPED_TRACE(c.name);
        const Rendered r = stopAndStart(c.gap, c.restart);
        EXPECT_NEAR(double(r.silent), c.silentSeconds * kRate, 1.5);
    }
}

// Rendered in pieces, as the outputs' threads do, the same samples come out:
// a change falls on its own sample whatever the piece.
TEST(ToneTimeline, PiecesMakeTheSameSamplesAsOneRun) {
    auto noteAll = [](ToneTimeline& timeline) {
        timeline.note(0.01, {true, 900, 0});
        timeline.note(0.2, {true, 900, 3.0});
        timeline.note(0.3, {false, 900, 3.0});
        timeline.note(0.35, {true, 1200, 0});
    };
    ToneTimeline whole, pieces;
    noteAll(whole);
    noteAll(pieces);
    std::vector<std::int16_t> a(24000), b;
    whole.render(0.0, a.data(), a.size());
    for (const std::size_t size : {1u, 479u, 4096u, 7u, 240u, 10000u, 9177u}) {
        std::vector<std::int16_t> piece(size);
        pieces.render(0.0, piece.data(), piece.size());
        b.insert(b.end(), piece.begin(), piece.end());
    }
    ASSERT_EQ(b.size(), a.size());
    EXPECT_EQ(a, b);
    EXPECT_EQ(whole.samplesBefore(0.0, 1.0), 24000u);
    EXPECT_EQ(whole.samplesBefore(0.0, 0.25), 0u) << "nothing before what is rendered";
}

}  // namespace
}  // namespace lf::backend
