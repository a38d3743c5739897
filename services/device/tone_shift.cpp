/*
 * Reaches the tone shift through whatever device holds timer 2's port at the moment of the call; a
 * device that is no ToneShifter counts as having resolution 0.
 */
#include "services/device/tone_shift.h"

#include "services/device/ports.h"

namespace lf {

namespace {

ToneShifter* shifter() { return dynamic_cast<ToneShifter*>(portBus().deviceFor(port::kTimer2)); }

}  // namespace

double toneShiftResolution() {
    const ToneShifter* device = shifter();
    return device ? device->shiftResolutionHz() : 0;
}

void shiftTone(double hertz, std::chrono::nanoseconds at, const Site& site) {
    ToneShifter* device = shifter();
    // Written as a negated comparison so that NaN is refused too.
    if (device == nullptr || !(device->shiftResolutionHz() > 0)) {
        raiseError(RunTimeError::DeviceUnavailable, "The tone output cannot shift the reference tone", site);
    }
    device->shiftTone(std::chrono::duration<double>(at).count(), hertz, site);
}

}  // namespace lf
