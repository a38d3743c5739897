// What each port device tells the guardian about writing a safe byte from a
// forked process: the way, the device it needs, and the bits that reach the
// connector, exactly as the device's own write would make them.
#include <gtest/gtest.h>

#include <linux/ppdev.h>
#include <sys/ioctl.h>

#include "services/device/port_devices/ioport.h"
#include "services/device/port_devices/ppdev.h"
#include "services/device/port_devices/serial.h"
#include "tests/services/device/system/fakes.h"
#include "tests/support/run_time_error.h"

namespace lf::backend {
namespace {

using Way = GuardedWrite::Way;

TEST(GuardedWrite, ParallelPortHandsOverItsClaimedDevice) {
    test::FakeDeviceFiles files;
    PpdevBackend ports(parseParallelPortMap(""), files);
    // Not written yet: the device is opened and claimed as a first write would.
    const GuardedWrite control = ports.guardedWrite(0x37A, 0xF0, Site::current());
    ASSERT_EQ(files.opened, std::vector<std::string>{"/dev/parport0"});
    EXPECT_EQ(files.argumentsOf(PPCLAIM).size(), 1u);
    EXPECT_EQ(control.way, Way::ParallelPort);
    EXPECT_EQ(control.fd, 10);
    EXPECT_EQ(control.request, PPWCONTROL);
    EXPECT_EQ(control.value, 0xF0);
    EXPECT_EQ(control.deviceByte, 0x00) << "only the connector's four control bits";
    const GuardedWrite data = ports.guardedWrite(0x378, 0xF0, Site::current());
    EXPECT_EQ(data.request, PPWDATA);
    EXPECT_EQ(data.deviceByte, 0xF0);
    EXPECT_EQ(files.opened.size(), 1u) << "one device, opened once";
    EXPECT_RUN_TIME_ERROR(ports.guardedWrite(0x3BE, 0, Site::current()), RunTimeError::DeviceUnavailable);
    EXPECT_RUN_TIME_ERROR(ports.guardedWrite(0x379, 0, Site::current()), RunTimeError::DeviceUnavailable);
}

TEST(GuardedWrite, DirectPortsWriteTheMaskedByteOnTheAllowList) {
    test::FakePortIo io;
    IoPortBackend ports(parsePortAllowList("378"), io);
    const GuardedWrite control = ports.guardedWrite(0x37A, 0xF5, Site::current());
    EXPECT_EQ(control.way, Way::PortOutput);
    EXPECT_EQ(control.address, 0x37A);
    EXPECT_EQ(control.deviceByte, 0x05);
    EXPECT_RUN_TIME_ERROR(ports.guardedWrite(0x27A, 0, Site::current()), RunTimeError::DeviceUnavailable);
    EXPECT_TRUE(io.outs.empty()) << "describing writes nothing";
}

TEST(GuardedWrite, SerialLinesAreDroppedAndRaisedAsTheKeyByteSays) {
    struct Case {
        const char* map;
        std::uint8_t value;
        int drop;
        int raise;
    };
    const Case cases[] = {
        {"378:/dev/ttyUSB0", 0x00, TIOCM_DTR | TIOCM_RTS, 0},
        {"378:/dev/ttyUSB0", 0x05, 0, TIOCM_DTR | TIOCM_RTS},
        {"378:/dev/ttyUSB0", 0x04, TIOCM_DTR, TIOCM_RTS},
        {"378:/dev/ttyUSB0:rts", 0x00, TIOCM_RTS, 0},
        {"378:/dev/ttyUSB0:dtr", 0x01, 0, TIOCM_DTR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.map) + " byte " + std::to_string(c.value));
        test::FakeDeviceFiles files;
        SerialBackend lines(parseSerialLineMap(c.map), files);
        const GuardedWrite write = lines.guardedWrite(0x37A, c.value, Site::current());
        EXPECT_EQ(write.way, Way::SerialLines);
        EXPECT_EQ(write.fd, 10);
        EXPECT_EQ(write.dropLines, c.drop);
        EXPECT_EQ(write.raiseLines, c.raise);
        // The data register drives no line.
        EXPECT_EQ(lines.guardedWrite(0x378, c.value, Site::current()).way, Way::TraceOnly);
        lines.shutdown();
        EXPECT_EQ(lines.guardedWrite(0x37A, c.value, Site::current()).way, Way::TraceOnly) << "closed: lines down";
    }
}

}  // namespace
}  // namespace lf::backend
