// The tone output of a check of the station: its device was only looked at,
// and it sounds nothing.
#pragma once

#include <string>
#include <utility>

#include "services/device/tone_outputs/tone_output.h"

namespace lf::backend {

/// Stands for the output a start-up would build: says what it is and how
/// finely it could shift the tone (the keying modes ask), and makes nothing.
class LookedAtToneOutput : public ToneOutput {
public:
    LookedAtToneOutput(std::string description, double shiftResolutionHz)
        : description_(std::move(description)), shiftResolutionHz_(shiftResolutionHz) {}

    void apply(double, const ToneState&, const Site&) override {}
    void finish(double) noexcept override {}
    double shiftResolutionHz() const override { return shiftResolutionHz_; }
    std::string describe() const override { return description_; }

private:
    std::string description_;
    double shiftResolutionHz_;
};

}  // namespace lf::backend
