// What the tone outputs tell the guardian: only a sound that outlives the
// process (the chip's speaker bits, the console's tone) is silenced by it.
#include <gtest/gtest.h>

#include <string>

#include "services/device/sim.h"
#include "services/device/tone_outputs/console_sound.h"
#include "services/device/tone_outputs/emulated_speaker_ports.h"
#include "services/device/tone_outputs/speaker_ports.h"
#include "tests/services/device/system/fakes.h"

namespace lf::backend {
namespace {

using Way = GuardedWrite::Way;

// The port decides the answer: 61h holds the speaker bits, while 42h takes only a count byte and
// gets a trace entry. No byte may reach the fake ports, either on opening or while describing.
TEST(GuardedWrite, OnlyTheSpeakerPortOfTheChipHasASafeByte) {
    test::FakePortIo io;
    int error = 0;
    auto speaker = SpeakerPorts::tryOpen(io, error);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->guardedWrite(0x61, 0x30, Site::current()).way, Way::SpeakerPort);
    EXPECT_EQ(speaker->guardedWrite(0x42, 0x00, Site::current()).way, Way::TraceOnly);
    EXPECT_TRUE(io.outs.empty()) << "describing writes nothing";
}

TEST(GuardedWrite, OnlyASoundThatOutlivesTheProcessIsSilencedByTheGuardian) {
    test::FakeDeviceFiles files;
    std::string whyNot;
    EmulatedSpeakerPorts console(openConsoleSound(files, {"/dev/tty3"}, whyNot));
    const GuardedWrite silence = console.guardedWrite(0x61, 0x00, Site::current());
    EXPECT_EQ(silence.way, Way::ConsoleSilence);
    // The fake numbers descriptors from 10, so this is the console opened above.
    EXPECT_EQ(silence.fd, 10);
    console.shutdown();
    // Shutdown finishes the tone and closes the console, so the same write must no longer point
    // the guardian at that descriptor.
    EXPECT_EQ(console.guardedWrite(0x61, 0x00, Site::current()).way, Way::TraceOnly);

    SimulatedPc pc;
    // A simulated speaker has no sound left once the process ends, so nothing needs silencing, yet
    // the byte is still carried for the trace.
    const GuardedWrite simulated = pc.guardedWrite(0x61, 0x30, Site::current());
    EXPECT_EQ(simulated.way, Way::TraceOnly);
    EXPECT_EQ(simulated.value, 0x30);
}

}  // namespace
}  // namespace lf::backend
