// The tone output of a check of the station: its device was only looked at,
// and it sounds nothing.
#pragma once

#include <string>
#include <utility>

#include "services/device/tone_outputs/tone_output.h"

namespace lf::backend {

/// Stands for the output a start-up would build: says what it is, and
/// makes nothing.
class LookedAtToneOutput : public ToneOutput {
public:
    explicit LookedAtToneOutput(std::string description) : description_(std::move(description)) {}

    void apply(double, const ToneState&, const Site&) override {}
    void finish(double) noexcept override {}
    std::string describe() const override { return description_; }

private:
    std::string description_;
};

}  // namespace lf::backend
