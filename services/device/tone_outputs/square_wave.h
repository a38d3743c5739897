// The reference tone as samples: a square wave of exactly 1193180 / divisor
// Hz, for the sound card (LF_TONE=audio) and for WAV files (LF_TONE=wav:).
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/device/tone_outputs/tone_output.h"

namespace lf::backend {

constexpr int kSampleRate = 48000;  // Hz, mono, 16-bit

/// Pure generator: state in, samples out, no clock. The phase runs in double
/// so the frequency holds over hours; the edges are band-limited (polyBLEP)
/// so each edge keeps its place between samples instead of jumping to the
/// nearest one. A tone above the Nyquist frequency (divisors below 25) is
/// silence: a sound card cannot make it.
class SquareWave {
public:
    /// `sampleRate`: the rate the samples are played at, which a sound card
    /// whose clock is off makes other than its nominal one.
    explicit SquareWave(double sampleRate = kSampleRate);

    /// From the next sample on. A tone that starts begins with its high
    /// half, as channel 2 does when its gate opens; one that only changes
    /// frequency goes on from the phase it has, so no edge is lost or added.
    void set(const ToneState& state);
    void render(std::int16_t* samples, std::size_t count);
    /// Hz of the tone sounding now; 0 when silent.
    double frequency() const;
    /// The phase step is a double below half a cycle per sample, so its last
    /// bit is at most 2^-53 cycle: the tone moves in finer steps than this.
    static double shiftResolutionHz(int sampleRate = kSampleRate) { return sampleRate * 0x1p-52; }

private:
    double sampleRate_;
    bool sounding_ = false;
    double step_ = 0;   // cycles per sample
    double phase_ = 0;  // 0..1, the high half first
};

}  // namespace lf::backend
