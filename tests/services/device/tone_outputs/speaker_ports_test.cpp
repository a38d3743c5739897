/*
 * Checks the narrow gate between a caller and the PC's timer and speaker ports, against a fake
 * that records grants and writes. A speaker is opened first, which claims the ports, then written
 * to, then shut down. A forbidden write raises a run-time error, while a refused grant comes back
 * as a value through the error argument.
 */
#include "services/device/tone_outputs/speaker_ports.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/services/device/system/fakes.h"
#include "tests/support/run_time_error.h"

namespace lf::backend {
namespace {

using test::FakePortIo;
using test::raisedBy;
using Grants = std::vector<std::pair<std::uint16_t, unsigned>>;
using Outs = std::vector<std::pair<std::uint16_t, std::uint8_t>>;

TEST(SpeakerPorts, PassesChannel2AndTheSpeakerBitsOnly) {
    FakePortIo io;
    int error = 0;
    auto speaker = SpeakerPorts::tryOpen(io, error);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(io.grants, (Grants{{0x42, 2}, {0x61, 1}}));

    io.inputs[0x61] = 0x30;  // read-only status bits
    speaker->write(0x43, 0xB6, Site::current());
    speaker->write(0x42, 0x84, Site::current());
    speaker->write(0x42, 0x03, Site::current());
    speaker->write(0x61, 0xFF, Site::current());  // bits 2-3 would mask NMI sources
    // The last write merges both sides: (30h & ~3) | (FFh & 3) = 33h, so the status bits read from
    // the port survive.
    EXPECT_EQ(io.outs, (Outs{{0x43, 0xB6}, {0x42, 0x84}, {0x42, 0x03}, {0x61, 0x33}}));

    // 36h would reprogram channel 0, which is the kernel's.
    const auto refusal = raisedBy([&] { speaker->write(0x43, 0x36, Site::current()); });
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->error(), RunTimeError::DeviceUnavailable);
    EXPECT_EQ(io.outs.size(), 4u);

    io.inputs[0x61] = 0x33;
    speaker->shutdown();
    EXPECT_EQ(io.outs.back(), (std::pair<std::uint16_t, std::uint8_t>{0x61, 0x30})) << "the gate is closed at the end";
}

TEST(SpeakerPorts, ReportsARefusedGrantAsAValue) {
    FakePortIo io;
    io.grantError = EPERM;
    int error = 0;
    EXPECT_FALSE(SpeakerPorts::tryOpen(io, error));
    // The errno value arrives negated.
    EXPECT_EQ(error, -EPERM);
}

}  // namespace
}  // namespace lf::backend
