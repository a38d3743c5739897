/*
 * Feeds port writes with hand-picked times to a VCD trace, reads the dump back with the test
 * reader and compares wires, marks and end values, so the check rests on the text on disk. The
 * fixture supplies the path and a ready-made beacon start; tests that need other timing call
 * portWritten themselves. A trace still in use must be flushed before its dump is read. Change
 * times are ticks, which highIntervals scales to seconds by the factor 1e-6 that goes with the "1
 * us" timescale. Failures to create or write the file must surface as run-time errors.
 */
#include "services/device/traces/vcd_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>

#include "tests/services/device/traces/vcd_reader.h"
#include "tests/services/device/traces/vcd_sample.h"
#include "tests/support/run_time_error.h"
#include "tests/support/trace.h"

namespace lf::backend {
namespace {

using test::kKeyDown;
using test::kKeyUp;
using test::kUnit;
using VcdTraceTest = test::VcdFixture;

TEST_F(VcdTraceTest, KeyingDecodesBackToTheTextSent) {
    writeBeaconStart();
    const auto vcd = test::readVcd(path);
    ASSERT_TRUE(vcd.valid) << vcd.error;
    EXPECT_EQ(vcd.timescale, "1 us");
    const auto marks = vcd.highIntervals("key_378", 1e-6);
    EXPECT_EQ(test::decodeMorse(marks), "PARIS");
    ASSERT_FALSE(marks.empty());
    // P is dot, dash, dash, dot in Morse, so the first mark must last a single unit.
    EXPECT_NEAR(marks.front().first, 0.5, 1e-6);
    EXPECT_NEAR(marks.front().second - marks.front().first, kUnit, 1e-6) << "timed to the microsecond";
    // Key-down 5 is STROBE and INIT.
    EXPECT_EQ(vcd.highIntervals("strobe_378", 1e-6).size(), marks.size());
    EXPECT_EQ(vcd.highIntervals("init_378", 1e-6).size(), marks.size());
    // 5 is binary 101, so the line at bit 1 stays low, and keying port 378 must not show on the
    // lines of 278.
    EXPECT_TRUE(vcd.highIntervals("autofd_378", 1e-6).empty());
    EXPECT_TRUE(vcd.highIntervals("key_278", 1e-6).empty());
}

TEST_F(VcdTraceTest, EveryLineAReaderNeedsIsAOneBitWire) {
    writeBeaconStart();
    const auto vcd = test::readVcd(path);
    ASSERT_TRUE(vcd.valid) << vcd.error;
    for (const auto& [name, wire] : vcd.wires) EXPECT_EQ(wire.width, 1) << name;

    // The lines are put back together lowest bit first: 0x84 is d2 and d7 high, and 900 is 0x0384.
    unsigned data = 0, divisor = 0;
    for (int bit = 0; bit < 8; ++bit) data |= unsigned(vcd.valueAtEnd("d" + std::to_string(bit) + "_378")) << bit;
    for (int bit = 0; bit < 16; ++bit) divisor |= unsigned(vcd.valueAtEnd("div" + std::to_string(bit))) << bit;
    EXPECT_EQ(data, 0x84u);
    EXPECT_EQ(divisor, 900u);
    const auto tone = vcd.highIntervals("tone", 1e-6);
    ASSERT_EQ(tone.size(), 1u);
    EXPECT_NEAR(tone[0].first, 0.021, 1e-9) << "the tone sounds once its count is loaded";
    EXPECT_EQ(vcd.highIntervals("gate", 1e-6).size(), 1u);
    EXPECT_EQ(vcd.highIntervals("spkr", 1e-6).size(), 1u);
}

TEST_F(VcdTraceTest, TimeNeverRunsBackwards) {
    {
        // The inner block ends the trace's life before the dump is read.
        auto trace = makeVcdTrace(path, {0x378});
        trace->portWritten(5.0, 0x37A, kKeyDown);
        trace->portWritten(4.9, 0x37A, kKeyUp);  // a clock stepped back
        trace->portWritten(6.0, 0x37A, kKeyDown);
    }
    const auto vcd = test::readVcd(path);
    ASSERT_TRUE(vcd.valid) << vcd.error;
    // Four entries from three writes: the value before any write, down at 5000000, up, down at
    // 6000000. The up stamped 4.9 s is held at 5000000, the latest time already written.
    const auto& changes = vcd.wires.at("key_378").changes;
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[2], (std::pair<std::uint64_t, int>{5000000, 0}));
}

TEST_F(VcdTraceTest, AFileThatCannotBeCreatedIsReported) {
    const auto e = test::raisedBy([] { (void)makeVcdTrace("/nonexistent-dir/trace.vcd", {0x378}); });
    ASSERT_TRUE(e) << "no error";
    EXPECT_EQ(e->error(), RunTimeError::PathNotFound);
    EXPECT_NE(e->detail().find("/nonexistent-dir/trace.vcd"), std::string::npos);
}

TEST_F(VcdTraceTest, AHeaderThatCannotBeWrittenIsReportedAndClosesTheFile) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // Iterating /proc/self/fd opens a descriptor of its own, but it is in both counts and cancels
    // out. /dev/full opens normally and fails on writing, so a descriptor exists by the time the
    // error is raised.
    const auto openDescriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    };
    const auto before = openDescriptors();
    ASSERT_RUN_TIME_ERROR((void)makeVcdTrace("/dev/full", {0x378}), RunTimeError::DiskFull);
    EXPECT_EQ(openDescriptors(), before);
}

// After a rotation the reopened file is a dump of its own: the header, the
// lines as they stand at the last change, then the changes that follow.
TEST_F(VcdTraceTest, AReopenedFileIsACompleteDumpFromTheLinesAsTheyStand) {
    auto trace = makeVcdTrace(path, {0x378});
    trace->portWritten(0.010, 0x378, 0x84);
    trace->portWritten(0.020, 0x61, 0x03);
    // Port 0x42 takes the count low byte first: 0x84, then 0x03, gives 0x0384, or 900.
    trace->portWritten(0.021, 0x42, 0x84);
    trace->portWritten(0.021, 0x42, 0x03);
    trace->portWritten(0.5, 0x37A, kKeyDown);
    // Renaming leaves the open file attached to its new name; only reopen() makes a new one at
    // `path`.
    std::filesystem::rename(path, path + ".1");
    trace->reopen();
    trace->portWritten(0.6, 0x37A, kKeyUp);
    trace->portWritten(0.7, 0x37A, kKeyDown);
    // The trace is still alive here, so its output has to be pushed out before the files are read.
    trace->flush();

    const auto before = test::readVcd(path + ".1");
    ASSERT_TRUE(before.valid) << before.error;
    EXPECT_EQ(before.highIntervals("key_378", 1e-6).size(), 0u) << "the mark goes on past the rotation";
    const auto after = test::readVcd(path);
    ASSERT_TRUE(after.valid) << after.error;
    ASSERT_FALSE(after.times.empty());
    EXPECT_EQ(after.times.front(), 500000u) << "it starts at the last change before the reopen";
    // Only a mark with both ends counts: 0.5 to 0.6 does, while the key-down at 0.7 has no key-up.
    const auto marks = after.highIntervals("key_378", 1e-6);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_NEAR(marks[0].first, 0.5, 1e-6) << "the key was down when the file began";
    EXPECT_NEAR(marks[0].second, 0.6, 1e-6);
    // None of these ports was written after the reopen, so the values can only come from the state
    // saved at the start of the new file.
    unsigned data = 0, divisor = 0;
    for (int bit = 0; bit < 8; ++bit) data |= unsigned(after.valueAtEnd("d" + std::to_string(bit) + "_378")) << bit;
    for (int bit = 0; bit < 16; ++bit) divisor |= unsigned(after.valueAtEnd("div" + std::to_string(bit))) << bit;
    EXPECT_EQ(data, 0x84u);
    EXPECT_EQ(divisor, 900u);
    EXPECT_EQ(after.valueAtEnd("tone"), 1);
}

}  // namespace
}  // namespace lf::backend
