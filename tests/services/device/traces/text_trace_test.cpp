#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "services/device/clock.h"
#include "services/device/ports.h"
#include "services/device/sim.h"
#include "services/device/traces/text_trace.h"
#include "tests/support/process.h"
#include "tests/support/run_time_error.h"

namespace lf {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TextTrace, OneLinePerWriteVisibleAtOnce) {
    test::TempDir dir;
    const std::string path = dir.file("trace.txt");
    auto trace = makeTextTrace(path);
    trace->portWritten(12.345678, 0x37A, 0x05);
    trace->portWritten(0.0000004, 0x42, 0x84);
    trace->portWritten(112.49, 0x61, 0xFC);
    // Written through: complete before any flush or close.
    EXPECT_EQ(readFile(path), "12.345678 037A 05\n0.000000 0042 84\n112.490000 0061 FC\n");
}

TEST(TextTrace, LeavesOutInterruptAcknowledgements) {
    test::TempDir dir;
    const std::string path = dir.file("trace.txt");
    {
        auto trace = makeTextTrace(path);
        trace->portWritten(1, 0x20, 0x20);
        trace->portWritten(2, 0x20, 0x11);  // not an EOI: kept
        trace->portWritten(3, 0x21, 0x20);
        trace->flush();
    }
    EXPECT_EQ(readFile(path), "2.000000 0020 11\n3.000000 0021 20\n");
}

TEST(TextTrace, AppendsToAnExistingFile) {
    test::TempDir dir;
    dir.write("trace.txt", "earlier run\n");
    {
        auto trace = makeTextTrace(dir.file("trace.txt"));
        trace->portWritten(1.5, 0xFFFF, 0xFF);
    }
    EXPECT_EQ(dir.read("trace.txt"), "earlier run\n1.500000 FFFF FF\n");
}

TEST(TextTrace, TimesComeFromTheProgramClockThroughTheBus) {
    struct FixedClock : Clock {
        std::chrono::nanoseconds monotonic() override { return std::chrono::microseconds(2500001); }
        TimeOfDay timeOfDay() override { return {}; }
    } fixed;
    installClock(&fixed);
    test::TempDir dir;
    {
        PortBus bus;
        bus.addDevice(std::make_unique<SimulatedPc>());
        bus.addObserver(makeTextTrace(dir.file("t")));
        bus.write(0x378, 0x84);
        bus.write(0x20, 0x20);
    }
    installClock(nullptr);
    EXPECT_EQ(dir.read("t"), "2.500001 0378 84\n");
}

TEST(TextTrace, OpenFailureNamesThePath) {
    test::TempDir dir;
    struct Case {
        std::string path;
        RunTimeError error;
    };
    const Case cases[] = {
        {dir.file("missing/trace.txt"), RunTimeError::PathNotFound},
        {dir.path(), RunTimeError::PathFileAccessError},  // a directory
    };
    for (const auto& c : cases) {
        const auto e = test::raisedBy([&] { makeTextTrace(c.path); });
        if (!e) {
            ADD_FAILURE() << "opened " << c.path;
            continue;
        }
        EXPECT_EQ(e->error(), c.error) << c.path;
        EXPECT_NE(e->detail().find(c.path), std::string::npos) << e->detail();
    }
}

// A log rotation renames the file, then asks for a reopen: lines up to it
// stay in the moved file, the later ones start the new one. A reopen with
// the file still in place goes on appending to it.
TEST(TextTrace, AReopenFollowsTheNameWhereARotationMovedTheFile) {
    test::TempDir dir;
    const std::string path = dir.file("trace.log");
    auto trace = makeTextTrace(path);
    trace->portWritten(1, 0x37A, 0x05);
    std::filesystem::rename(path, dir.file("trace.log.1"));
    trace->portWritten(2, 0x37A, 0x00);  // still the open file, under its new name
    trace->reopen();
    trace->portWritten(3, 0x37A, 0x05);
    trace->reopen();  // nothing moved: the same file again
    trace->portWritten(4, 0x37A, 0x00);
    EXPECT_EQ(dir.read("trace.log.1"), "1.000000 037A 05\n2.000000 037A 00\n");
    EXPECT_EQ(dir.read("trace.log"), "3.000000 037A 05\n4.000000 037A 00\n");
}

// A trace that cannot open its file again is dropped like one that cannot
// write: the warning says so, and the writes reach the device.
TEST(TextTrace, AReopenThatFailsDropsTheTraceAndTheKeyingGoesOn) {
    test::TempDir dir;
    std::filesystem::create_directory(dir.file("station"));
    const std::string path = dir.file("station/trace.log");
    PortBus bus;
    bus.addDevice(std::make_unique<SimulatedPc>());
    bus.addObserver(makeTextTrace(path));
    bus.write(0x37A, 0x05);
    std::filesystem::rename(dir.file("station"), dir.file("moved"));
    bus.reopenTraces();
    EXPECT_EQ(bus.traceWarning(), "Port trace stopped (Path not found); keying goes on");
    EXPECT_NE(bus.traceFailureDetail().find("Cannot open the port trace " + path), std::string::npos)
        << bus.traceFailureDetail();
    bus.write(0x37A, 0x00);
    EXPECT_EQ(bus.read(0x37A), 0x00) << "the write reached the port";
    EXPECT_EQ(readFile(dir.file("moved/trace.log")).size(), std::string("0.000000 037A 05\n").size());
}

}  // namespace
}  // namespace lf
