#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lf
