// The reference tone on outputs other than the timer chip itself: the writes
// the tone driver makes to 42h, 43h and 61h are decoded into "a square
// wave of 1193180 / divisor Hz, on or off", which an output then makes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "services/device/ports.h"
#include "services/device/tone_shift.h"
#include "services/device/timer2_decoder.h"
#include "services/device/tone_outputs/tone_output.h"

namespace lf::backend {

/// The port device for 42h, 43h, 61h in front of an output; reads of 61h
/// answer the last byte written, as the simulated PC does. The fine shift
/// is kept here beside the decoded chip state and goes with every change.
class EmulatedSpeakerPorts : public PortDevice, public ToneShifter {
public:
    explicit EmulatedSpeakerPorts(std::unique_ptr<ToneOutput> output);
    ~EmulatedSpeakerPorts() override;

    bool handles(std::uint16_t address) const override;
    void write(std::uint16_t address, std::uint8_t value, const Site& site) override;
    std::uint8_t read(std::uint16_t address) override;
    void shutdown() noexcept override;
    GuardedWrite guardedWrite(std::uint16_t address, std::uint8_t value, const Site& site) override;
    double shiftResolutionHz() const override { return shiftStepHz_; }
    std::string describe(const std::vector<std::uint16_t>&) const override { return output_->describe(); }
    void shiftTone(double seconds, double hertz, const Site& site) override;
    /// The output follows `ToneState::shiftHz` in steps of `stepHz`: the
    /// bus builder says so for the LF_TONE choices marked to shift. Until
    /// then the shift is refused.
    void followShift(double stepHz) { shiftStepHz_ = stepHz; }

private:
    ToneState stateLocked() const;

    std::mutex lock_;
    double shiftStepHz_ = 0;
    double shiftHz_ = 0;
    Timer2Decoder decoder_;
    std::unique_ptr<ToneOutput> output_;
    bool finished_ = false;
};

}  // namespace lf::backend
