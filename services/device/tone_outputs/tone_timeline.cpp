/*
 * Queues timed tone changes and replays them into the square wave at their sample positions,
 * counting samples from the caller's origin. It takes no lock, so callers must serialize note()
 * and render(), and pass the same origin each time.
 */
#include "services/device/tone_outputs/tone_timeline.h"

#include <algorithm>
#include <cmath>

namespace lf::backend {

void ToneTimeline::note(double seconds, const ToneState& state) {
    if (!changes_.empty() && state.sounding) {
        const Change& stop = changes_.back();
        // The state before the stop is the previous queued change, or the wave's own if the stop
        // is alone. Tone, stop at 10.000 s, same tone at 10.005 s: both latter changes vanish.
        const ToneState& before = changes_.size() > 1 ? changes_[changes_.size() - 2].state : applied_;
        if (!stop.state.sounding && before == state && seconds - stop.seconds <= kBridgeSeconds) {
            changes_.pop_back();
            return;
        }
    }
    changes_.push_back({seconds, state});
}

std::uint64_t ToneTimeline::sampleOf(double origin, double seconds) const {
    return static_cast<std::uint64_t>(std::llround(std::max(0.0, seconds - origin) * sampleRate_));
}

std::uint64_t ToneTimeline::samplesBefore(double origin, double until) const {
    const std::uint64_t target = sampleOf(origin, until);
    return target > rendered_ ? target - rendered_ : 0;
}

void ToneTimeline::render(double origin, std::int16_t* samples, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        std::size_t until = count;
        while (!changes_.empty()) {
            const std::uint64_t at = sampleOf(origin, changes_.front().seconds);
            if (at > rendered_ + done) {
                // With 1000 samples rendered and a change at 1500, the old state fills 500
                // samples, then the new one the rest.
                until = static_cast<std::size_t>(std::min<std::uint64_t>(count, at - rendered_));
                break;
            }
            applied_ = changes_.front().state;
            wave_.set(applied_);
            changes_.pop_front();
        }
        wave_.render(samples + done, until - done);
        done = until;
    }
    rendered_ += count;
}

}  // namespace lf::backend
