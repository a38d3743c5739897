// The tone changes a sample output has been told of, each placed on its own
// sample, and the refresh that is no change at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "services/device/tone_outputs/square_wave.h"
#include "services/device/tone_outputs/tone_output.h"

namespace lf::backend {

/// Changes in, samples out. The tone driver's refresh stops the tone and
/// starts it again at once with the count unchanged; a chip would begin a
/// new cycle there, which the PLL multiplies into a phase hit at the
/// antenna. Here a stop that the same tone follows within `kBridgeSeconds`
/// is dropped with its restart: the square wave runs on with its phase, no
/// sample silent. An output renders only up to `kHoldbackSeconds` before
/// now, so that such a restart is known before the stop's samples are made.
class ToneTimeline {
public:
    /// Longer than any stop-and-start of one refresh, even a preempted one;
    /// far shorter than any silence the programs mean (a stop signal, the
    /// end of a tone's length).
    static constexpr double kBridgeSeconds = 0.02;
    static constexpr double kHoldbackSeconds = 0.025;

    /// `sampleRate`: the rate the samples are played at (SquareWave's).
    explicit ToneTimeline(double sampleRate = kSampleRate) : wave_(sampleRate), sampleRate_(sampleRate) {}

    /// The state from `seconds` on (the same clock as the origin of render).
    void note(double seconds, const ToneState& state);
    /// The next `count` samples; sample n of the stream lies at
    /// `origin + n / rate`. A change whose sample has gone takes effect at once.
    void render(double origin, std::int16_t* samples, std::size_t count);
    /// How many samples from the next one on lie before `until`.
    std::uint64_t samplesBefore(double origin, double until) const;
    std::uint64_t rendered() const { return rendered_; }

private:
    struct Change {
        double seconds;
        ToneState state;
    };

    std::uint64_t sampleOf(double origin, double seconds) const;

    SquareWave wave_;
    double sampleRate_;
    ToneState applied_;           // the wave's state
    std::deque<Change> changes_;  // noted, not yet reached by the samples
    std::uint64_t rendered_ = 0;
};

}  // namespace lf::backend
