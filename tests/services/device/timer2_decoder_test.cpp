/*
 * Replays port-write sequences into a fresh decoder and compares the tone state it ends in, one
 * parameterised test for each sequence. A case carries its writes and its expected state. Only the
 * final state is checked, so an effect midway through a sequence shows only if it lasts to the
 * end.
 */
#include "services/device/timer2_decoder.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace lf::backend {
namespace {

struct Write {
    std::uint16_t address;
    std::uint8_t value;
};

struct DecoderCase {
    // Also becomes the suffix of the test's name, so it must be unique in the list and hold only
    // letters, digits or underscores.
    const char* name;
    std::vector<Write> writes;
    ToneState expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DecoderCase& c, std::ostream* os) { *os << c.name; }


class Timer2DecoderTest : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(Timer2DecoderTest, DecodesWhatChannel2AndTheSpeakerPortMake) {
    Timer2Decoder decoder;
    for (const auto& w : GetParam().writes) decoder.write(w.address, w.value);
    EXPECT_EQ(decoder.state(), GetParam().expected);
}

// 0xB6 selects channel 2, low byte first, so 0x84 then 0x03 load 0x0384 = 900. The flag needs both
// low bits of 61h and a loaded count; clearing the bits leaves the count in the state.
INSTANTIATE_TEST_SUITE_P(
    Sequences, Timer2DecoderTest,
    ::testing::Values(
        // The tone driver's start sequence, then the first fast tick.
        DecoderCase{"StartThenCount", {{0x43, 0xB6}, {0x61, 0x03}, {0x42, 0x84}, {0x42, 0x03}}, {true, 900}},
        DecoderCase{"CountWithoutGate", {{0x43, 0xB6}, {0x42, 0x84}, {0x42, 0x03}}, {false, 900}},
        DecoderCase{"GateWithoutCount", {{0x43, 0xB6}, {0x61, 0x03}}, {false, 0}},
        DecoderCase{"LowByteAloneLoadsNothing", {{0x43, 0xB6}, {0x61, 0x03}, {0x42, 0x84}}, {false, 0}},
        DecoderCase{"GateOnlyIsNotSound", {{0x43, 0xB6}, {0x42, 0x84}, {0x42, 0x03}, {0x61, 0x01}}, {false, 900}},
        DecoderCase{"StopClearsBothBits", {{0x43, 0xB6}, {0x42, 0x84}, {0x42, 0x03}, {0x61, 0x03}, {0x61, 0x00}},
                    {false, 900}},
        DecoderCase{"CountZeroIs65536", {{0x43, 0xB6}, {0x42, 0x00}, {0x42, 0x00}, {0x61, 0x03}}, {true, 65536}},
        DecoderCase{"LowByteOnlyMode", {{0x43, 0x96}, {0x42, 0x12}, {0x61, 0x03}}, {true, 0x12}},
        DecoderCase{"ControlWordRestartsTheByteOrder",
                    {{0x43, 0xB6}, {0x42, 0x11}, {0x43, 0xB6}, {0x42, 0x84}, {0x42, 0x03}, {0x61, 0x03}}, {true, 900}},
        DecoderCase{"LatchAndOtherChannelsLeaveTheCount",
                    {{0x43, 0xB6}, {0x42, 0x84}, {0x43, 0x80}, {0x43, 0x36}, {0x42, 0x03}, {0x61, 0x03}}, {true, 900}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lf::backend
