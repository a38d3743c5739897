// What a tone output is given: the state timer channel 2 and the speaker port
// are in, and when it changed.
#pragma once

#include <cstdint>
#include <string>

#include "services/ground/run_time_error.h"

namespace lf::backend {

/// What timer channel 2 and the speaker port make of the writes so far.
struct ToneState {
    bool sounding = false;      // gate and speaker bits set, with a count loaded
    std::uint32_t divisor = 0;  // 1..65536 (a count of 0 is 65536); 0 before the first count
    double shiftHz = 0;         // added to 1193180 / divisor: the QRSS keying's fine shift
    bool operator==(const ToneState&) const = default;
};

/// Makes the decoded tone. Called with the bus lock held, in the thread of
/// the write (the program, or the tone driver's tick).
class ToneOutput {
public:
    virtual ~ToneOutput() = default;
    /// The state from `seconds` (monotonic) on. May raise a run-time error.
    virtual void apply(double seconds, const ToneState& state, const Site& site) = 0;
    /// Program end at `seconds`: silence, close. Must not throw.
    virtual void finish(double seconds) noexcept = 0;
    /// A device whose sound outlives the process (the console's speaker):
    /// the descriptor the guardian silences it on; -1 when the sound ends
    /// with the process.
    virtual int guardianSilenceFd() const { return -1; }
    /// Smallest step in Hz by which `ToneState::shiftHz` moves the tone; 0
    /// when the output ignores it.
    virtual double shiftResolutionHz() const { return 0; }
    /// The device it sounds on, for the line naming the hardware in use
    /// ("(ALSA device default)"); "" when the choice's value says it all.
    virtual std::string describe() const { return {}; }
};

}  // namespace lf::backend
