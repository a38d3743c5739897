/*
 * Writes timer and speaker port bytes to the emulated ports and checks that the output behind them
 * receives a tone state only when it changes, and a single finish for two shutdowns.
 */
#include "services/device/tone_outputs/emulated_speaker_ports.h"

#include <gtest/gtest.h>

#include <vector>

namespace lf::backend {
namespace {

class RecordingOutput : public ToneOutput {
public:
    explicit RecordingOutput(std::vector<ToneState>& log) : log_(log) {}
    void apply(double, const ToneState& state, const Site&) override { log_.push_back(state); }
    void finish(double) noexcept override { ++finishes; }
    int finishes = 0;

private:
    std::vector<ToneState>& log_;
};

TEST(EmulatedSpeakerPorts, PassesOnChangesOnlyAndAnswersReadsOf61h) {
    std::vector<ToneState> log;
    auto output = std::make_unique<RecordingOutput>(log);
    // The backend takes ownership below; this pointer is still read after shutdown, so the output
    // must live as long as the backend.
    auto* recorder = output.get();
    EmulatedSpeakerPorts backend(std::move(output));
    for (std::uint16_t address : {0x42, 0x43, 0x61}) EXPECT_TRUE(backend.handles(address));
    for (std::uint16_t address : {0x40, 0x20, 0x21, 0x378}) EXPECT_FALSE(backend.handles(address));

    backend.write(0x43, 0xB6, Site::current());
    // Both low bits are set but no count is loaded yet, so nothing is logged until 0x84 and 0x03
    // complete 900.
    backend.write(0x61, 0x4B, Site::current());
    EXPECT_EQ(backend.read(0x61), 0x4B);
    backend.write(0x42, 0x84, Site::current());
    backend.write(0x42, 0x03, Site::current());
    backend.write(0x42, 0x84, Site::current());
    backend.write(0x42, 0x03, Site::current());  // the same count again: no change
    backend.write(0x61, 0x48, Site::current());
    EXPECT_EQ(log, (std::vector<ToneState>{{true, 900}, {false, 900}}));
    backend.shutdown();
    backend.shutdown();
    EXPECT_EQ(recorder->finishes, 1);
}

}  // namespace
}  // namespace lf::backend
