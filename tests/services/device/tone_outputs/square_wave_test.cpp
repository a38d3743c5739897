/*
 * Renders a square wave straight into memory and inspects the samples, with no file involved. Each
 * test sets a state, on or off plus a timer count, and then renders; a later set changes the pitch
 * of the same running wave.
 */
#include "services/device/tone_outputs/square_wave.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "services/device/clock.h"
#include "services/device/sim.h"
#include "services/device/tone.h"
#include "tests/services/device/tone_outputs/wav_reader.h"

namespace lf::backend {
namespace {

using test::measureTone;

TEST(SquareWave, ToneAboveHalfTheSampleRateIsSilence) {
    SquareWave wave;
    wave.set({true, 18});  // the 66.3 kHz of a frequency 0
    // Filled with 1, so the zeros counted below must come from render.
    std::vector<std::int16_t> samples(4800, 1);
    wave.render(samples.data(), samples.size());
    EXPECT_EQ(std::count(samples.begin(), samples.end(), 0), 4800);
    EXPECT_EQ(wave.frequency(), 0);
}

TEST(SquareWave, StartsWithTheHighHalfAndKeepsPhaseAcrossACountChange) {
    SquareWave wave;
    wave.set({true, 900});
    std::vector<std::int16_t> samples(48000);
    wave.render(samples.data(), 24000);
    EXPECT_GT(samples[1], 0);
    wave.set({true, 903});
    wave.render(samples.data() + 24000, 24000);
    // A phase jump would show as a step far larger than the wave's own.
    for (std::size_t i = 1; i < samples.size(); ++i)
        ASSERT_LE(std::abs(samples[i] - samples[i - 1]), 2 * 16384 + 64) << i;
    const auto m = measureTone({samples.begin() + 24000, samples.end()}, 48000);
    // The tolerance is about 1.3 Hz, while count 900 gives 1325.8 Hz against 1321.4 Hz for 903, so
    // an unchanged pitch fails.
    EXPECT_NEAR(m.hertz, 1193180.0 / 903, 1193180.0 / 903 * 1e-3);
}

}  // namespace
}  // namespace lf::backend
