/*
 * Produces a square wave sample by sample from a phase counted in cycles, softening both edges of
 * each cycle so they can fall between samples. set() turns divisor and shift into a phase step,
 * and render() advances by it, carrying the phase over from one block to the next.
 */
#include "services/device/tone_outputs/square_wave.h"

#include <algorithm>
#include <cmath>

#include "services/device/tone.h"

namespace lf::backend {

namespace {

constexpr double kAmplitude = 16384;  // half of full scale: room for the band-limited edges

// The band-limited step correction around an edge at phase 0 (polyBLEP).
inline double stepCorrection(double phase, double step) {
    // Just after the edge: at phase 0 this gives -1, which pulls the high level 1 to 0, the middle
    // of the jump.
    if (phase < step) {
        const double t = phase / step;
        return t + t - t * t - 1;
    }
    if (phase > 1 - step) {
        const double t = (phase - 1) / step;
        return t * t + t + t + 1;
    }
    return 0;
}

}  // namespace

SquareWave::SquareWave(double sampleRate) : sampleRate_(sampleRate) {}

void SquareWave::set(const ToneState& state) {
    const bool wasSounding = sounding_;
    const double hertz = state.divisor ? double(kTimerInputHz) / state.divisor + state.shiftHz : 0;
    step_ = hertz / sampleRate_;
    // At 48 kHz without shift, divisor 50 steps 0.497 cycle and sounds; 49 steps 0.507 and is
    // silent.
    sounding_ = state.sounding && step_ > 0 && step_ < 0.5;
    if (sounding_ && !wasSounding) phase_ = 0;
}

void SquareWave::render(std::int16_t* samples, std::size_t count) {
    if (!sounding_) {
        std::fill(samples, samples + count, std::int16_t{0});
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        double value = phase_ < 0.5 ? 1.0 : -1.0;
        const double half = phase_ < 0.5 ? phase_ + 0.5 : phase_ - 0.5;
        value += stepCorrection(phase_, step_);
        value -= stepCorrection(half, step_);
        samples[i] = static_cast<std::int16_t>(std::lrint(value * kAmplitude));
        phase_ += step_;
        // One subtraction is enough, as the step stays below half a cycle.
        if (phase_ >= 1) phase_ -= 1;
    }
}

double SquareWave::frequency() const { return sounding_ ? step_ * sampleRate_ : 0; }

}  // namespace lf::backend
