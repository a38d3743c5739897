// What a tone output is given: the state timer channel 2 and the speaker port
// are in, and when it changed.
#pragma once

#include <string>

#include "services/device/timer2_decoder.h"
#include "services/ground/run_time_error.h"

namespace lf::backend {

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
    /// The device it sounds on, for the line naming the hardware in use
    /// ("(ALSA device default)"); "" when the choice's value says it all.
    virtual std::string describe() const { return {}; }
};

}  // namespace lf::backend
