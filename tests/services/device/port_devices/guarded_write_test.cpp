// What each port device tells the guardian about writing a safe byte from a
// forked process: the way, the device it needs, and the bits that reach the
// connector, exactly as the device's own write would make them.
#include <gtest/gtest.h>

#include <linux/ppdev.h>
#include <sys/ioctl.h>

#include "services/device/port_devices/gpio.h"
#include "services/device/port_devices/ioport.h"
#include "services/device/port_devices/ppdev.h"
#include "services/device/port_devices/serial.h"
#include "tests/services/device/port_devices/fake_gpio_chips.h"
#include "tests/services/device/system/fakes.h"
#include "tests/support/run_time_error.h"

namespace lf::backend {
namespace {

using Way = GuardedWrite::Way;

// The guardian gets a descriptor that is already open and claimed, so asking for a guarded write
// has the same opening side effect as a first write. The second question reuses that claim instead
// of opening again.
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
    // The raw byte stays in value while deviceByte is what the connector would get: F0h & 0Fh =
    // 00h for the control register. The data register below has no such mask, so there F0h comes
    // through whole.
    EXPECT_EQ(control.deviceByte, 0x00) << "only the connector's four control bits";
    const GuardedWrite data = ports.guardedWrite(0x378, 0xF0, Site::current());
    EXPECT_EQ(data.request, PPWDATA);
    EXPECT_EQ(data.deviceByte, 0xF0);
    EXPECT_EQ(files.opened.size(), 1u) << "one device, opened once";
    // 3BEh is the control register (base + 2) of a port outside the default map, and 379h is the
    // status register (base + 1) of a mapped one. Both raise an error rather than return a
    // description that does nothing.
    EXPECT_RUN_TIME_ERROR(ports.guardedWrite(0x3BE, 0, Site::current()), RunTimeError::DeviceUnavailable);
    EXPECT_RUN_TIME_ERROR(ports.guardedWrite(0x379, 0, Site::current()), RunTimeError::DeviceUnavailable);
}

TEST(GuardedWrite, DirectPortsWriteTheMaskedByteOnTheAllowList) {
    test::FakePortIo io;
    IoPortBackend ports(parsePortAllowList("378"), io);
    // F5h & 0Fh = 05h, the same low four bits the ppdev way keeps. The allow-list entry 378 also
    // admits 37Ah, since an entry stands for three consecutive ports; 27Ah belongs to the unlisted
    // base 278h.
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
    // Bit 0 of the byte decides DTR and bit 2 decides RTS, so 04h drops DTR and raises RTS. A
    // mapped line lands in exactly one of the two masks, and a map that names one line leaves the
    // other out of both.
    const Case cases[] = {
        {"378:/dev/ttyUSB0", 0x00, TIOCM_DTR | TIOCM_RTS, 0},
        {"378:/dev/ttyUSB0", 0x05, 0, TIOCM_DTR | TIOCM_RTS},
        {"378:/dev/ttyUSB0", 0x04, TIOCM_DTR, TIOCM_RTS},
        {"378:/dev/ttyUSB0:rts", 0x00, TIOCM_RTS, 0},
        {"378:/dev/ttyUSB0:dtr", 0x01, 0, TIOCM_DTR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.map) + " byte " + std::to_string(c.value));
        // A new fake for each case starts its descriptors over, which is why every case can expect
        // 10.
        test::FakeDeviceFiles files;
        SerialBackend lines(parseSerialLineMap(c.map), files);
        const GuardedWrite write = lines.guardedWrite(0x37A, c.value, Site::current());
        EXPECT_EQ(write.way, Way::SerialLines);
        EXPECT_EQ(write.fd, 10);
        EXPECT_EQ(write.dropLines, c.drop);
        EXPECT_EQ(write.raiseLines, c.raise);
        // The data register drives no line.
        EXPECT_EQ(lines.guardedWrite(0x378, c.value, Site::current()).way, Way::TraceOnly);
        // Shutdown has to come last: afterwards the same address and byte yield no descriptor to
        // write to, only a trace.
        lines.shutdown();
        EXPECT_EQ(lines.guardedWrite(0x37A, c.value, Site::current()).way, Way::TraceOnly) << "closed: lines down";
    }
}

TEST(GuardedWrite, AGpioLineIsSetOnItsOwnRequest) {
    struct Case {
        const char* map;
        std::uint8_t value;
        int active;    // raiseLines: line 0 of the request to its active level
        int inactive;  // dropLines
    };
    const Case cases[] = {
        {"378:gpiochip0:17", 0x00, 0, 1},
        {"378:gpiochip0:17", 0x05, 1, 0},
        {"378:gpiochip0:17", 0x04, 0, 1},  // only STROBE keys
        {"378:gpiochip0:17:low", 0x00, 0, 1},  // the kernel inverts: still "inactive"
        {"378:gpiochip0:17:low", 0x0D, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.map) + " byte " + std::to_string(c.value));
        test::FakeGpioChips chips;
        GpioBackend gpio(parseGpioLineMap(c.map), chips);
        // The backend requests its line while it is constructed, so the entry exists before any
        // write. Moving this above the constructor would dereference begin() of an empty
        // container.
        const int line = chips.lines.begin()->first;
        const GuardedWrite write = gpio.guardedWrite(0x37A, c.value, Site::current());
        EXPECT_EQ(write.way, Way::GpioLines);
        EXPECT_EQ(write.fd, line) << "the line's request, not the chip";
        EXPECT_EQ(write.raiseLines, c.active);
        EXPECT_EQ(write.dropLines, c.inactive);
        EXPECT_EQ(gpio.guardedWrite(0x378, c.value, Site::current()).way, Way::TraceOnly) << "the data register";
        gpio.shutdown();
        EXPECT_EQ(gpio.guardedWrite(0x37A, c.value, Site::current()).way, Way::TraceOnly) << "released: the pull's";
    }
}

}  // namespace
}  // namespace lf::backend
