/*
 * Runs the serial keying backend against an in-memory driver and checks which modem-line calls it
 * makes, in what order and with what effect. A test sets up the fake's settings or errors, opens
 * the backend, writes control bytes, then compares the resulting line states, their history or the
 * raw call list. The open is expected to lower both lines before anything else, and shutdown to
 * leave them down with the port closed. Other tests cover the check that only looks at a device,
 * the parsing of the line map, and a whole program ended by a signal.
 */
#include "services/device/port_devices/serial.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <ostream>

#include "services/device/choice/bus_choice.h"
#include "services/ground/program_end.h"
#include "services/runtime/program.h"
#include "services/runtime/safety_hook.h"
#include "tests/services/device/port_devices/port_device_checks.h"
#include "tests/services/device/system/fakes.h"
#include "tests/support/run_time_error.h"

namespace lf::backend {
namespace {

using test::raisedBy;

constexpr int kBoth = TIOCM_DTR | TIOCM_RTS;

// A serial driver as far as the keying sees it: the open raises both lines
// (as most drivers do), TIOCMBIS/TIOCMBIC move them, and the last close
// drops them when hang-up-on-close is set. `history` holds the lines after
// every call, so a raised line between two calls cannot hide.
class FakeSerialPorts : public test::FakeDeviceFiles {
public:
    // The handlers capture `this`, so they act on this very object; a copy's handlers would still
    // change the original's maps.
    FakeSerialPorts() {
        // These two requests carry a pointer to a termios, unlike TIOCMBIS and TIOCMBIC, which
        // carry a pointer to an int mask.
        structRequests = {TCGETS, TCSETS};
        onOpen = [this](int fd) { note(paths[fd], kBoth); };
        onClose = [this](int fd) {
            // A path without stored settings gets zeroed ones here, so HUPCL is clear and the
            // close adds nothing to the history. Only a port whose flag was set shows a final 0.
            if (settings[paths[fd]].c_cflag & HUPCL) note(paths[fd], 0);
        };
        handlers[TIOCMBIS] = [this](int fd, void* bits) {
            // Bits already up stay up: with DTR raised, a mask of RTS gives both lines.
            note(paths[fd], lines[paths[fd]] | *static_cast<int*>(bits));
            return 0;
        };
        handlers[TIOCMBIC] = [this](int fd, void* bits) {
            note(paths[fd], lines[paths[fd]] & ~*static_cast<int*>(bits));
            return 0;
        };
        handlers[TCGETS] = [this](int fd, void* argument) {
            *static_cast<termios*>(argument) = settings[paths[fd]];
            return 0;
        };
        // Storing the settings does not touch the lines, so a 0 noted after a TCSETS comes from a
        // separate TIOCMBIC or a close.
        handlers[TCSETS] = [this](int fd, void* argument) {
            settings[paths[fd]] = *static_cast<termios*>(argument);
            return 0;
        };
    }

    // Keyed by device path and not by descriptor, so the states can still be read after the port
    // is closed.
    std::map<std::string, int> lines;
    std::map<std::string, std::vector<int>> history;
    std::map<std::string, termios> settings;

private:
    // The state is appended even when it equals the previous one, so the history shows repeated
    // drops as well as changes.
    void note(const std::string& path, int state) {
        lines[path] = state;
        history[path].push_back(state);
    }
};

class SerialTest : public ::testing::Test {
protected:
    // The backend works on the fixture's `files`, which outlives it: a test body's locals are
    // destroyed before the fixture's members. Constructing it already opens the device.
    SerialBackend backend(const std::string& map = "") { return SerialBackend(parseSerialLineMap(map), files); }
    FakeSerialPorts files;
};

TEST_F(SerialTest, OpenDropsTheLinesFirstThenTakesThePortAndSetsHangUpOnClose) {
    auto lines = backend();
    ASSERT_EQ(files.opened, std::vector<std::string>{"/dev/ttyUSB0"}) << "opened at start-up, before any key byte";
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming the controlling terminal. The fake's first descriptor is 10.
    EXPECT_EQ(files.openFlags[10] & (O_NONBLOCK | O_NOCTTY), O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(files.calls.size(), 2u);
    EXPECT_EQ(files.calls[0].request, static_cast<unsigned long>(TIOCMBIC)) << "nothing comes before the lines drop";
    EXPECT_EQ(files.calls[0].argument, kBoth);
    // TIOCEXCL makes later opens by ordinary users fail with EBUSY. It comes second because the
    // driver's open has already raised the lines, and every call before the drop would lengthen
    // that key-down.
    EXPECT_EQ(files.calls[1].request, static_cast<unsigned long>(TIOCEXCL));
    // With HUPCL the kernel itself lowers the lines at the last close, which also covers a process
    // that dies without a shutdown.
    EXPECT_TRUE(files.settings["/dev/ttyUSB0"].c_cflag & HUPCL);
    // Raised by the driver's open, down with the first call, down after the
    // settings changed, and nothing raised them since.
    EXPECT_EQ(files.history["/dev/ttyUSB0"], (std::vector<int>{kBoth, 0, 0}));
}

TEST_F(SerialTest, HangUpOnCloseAlreadySetIsLeftAlone) {
    // CLOCAL is there as a witness: if the backend rewrote the flags instead of leaving them, the
    // comparison below would show it.
    files.settings["/dev/ttyUSB0"].c_cflag = HUPCL | CLOCAL;
    auto lines = backend();
    EXPECT_TRUE(files.argumentsOf(TCSETS).empty());
    EXPECT_EQ(files.settings["/dev/ttyUSB0"].c_cflag, static_cast<tcflag_t>(HUPCL | CLOCAL));
}

// `bytes` and `after` run in parallel, so `after` needs at least as many entries as `bytes`.
struct ControlCase {
    const char* name;
    const char* map;
    std::vector<std::uint8_t> bytes;
    std::vector<int> after;  // the lines after each byte
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of dumping
// the struct's raw bytes.
void PrintTo(const ControlCase& c, std::ostream* os) { *os << c.name; }

class SerialControl : public SerialTest, public ::testing::WithParamInterface<ControlCase> {};

// Bit 0 of the control byte (strobe) sets DTR and bit 2 (init) sets RTS, both without inversion;
// the other bits have no effect. So 0Dh = 1101b raises both lines, while 08h and 0Ah = 1010b raise
// neither.
TEST_P(SerialControl, StrobeDrivesDtrAndInitDrivesRts) {
    const auto& c = GetParam();
    auto lines = backend(c.map);
    // The map is parsed a second time to learn the path under which the fake keeps this case's
    // lines.
    const std::string device = parseSerialLineMap(c.map).front().device;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
        // 37Ah is the control register, base 378h plus 2.
        lines.write(0x37A, c.bytes[i], Site::current());
        EXPECT_EQ(files.lines[device], c.after[i]) << "after byte " << int(c.bytes[i]);
    }
}

// In OneBitEach the step from 1 to 4 must lower DTR as well as raise RTS; a backend that only
// raised would end with both up. In DtrOnly the byte 4 gives 0, because its RTS bit has no mapped
// line. RtsOnly also shows that the line name may be in capitals.
INSTANTIATE_TEST_SUITE_P(
    Bytes, SerialControl,
    ::testing::Values(
        // The default key bytes, and those of the emulated station (0Dh, 08h).
        ControlCase{"KeyBytes", "", {5, 0, 5, 0x0D, 0x08}, {kBoth, 0, kBoth, kBoth, 0}},
        ControlCase{"OneBitEach", "", {1, 4, 0x0A, 0xFF}, {TIOCM_DTR, TIOCM_RTS, 0, kBoth}},
        ControlCase{"DtrOnly", "378:/dev/ttyS0:dtr", {5, 4, 1, 0}, {TIOCM_DTR, 0, TIOCM_DTR, 0}},
        ControlCase{"RtsOnly", "378:/dev/ttyS0:RTS", {5, 1, 4, 0}, {TIOCM_RTS, 0, TIOCM_RTS, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// One call moves both lines together, so they cannot be seen apart between two calls. A byte that
// has nothing to raise, or nothing to lower, must not cost an extra request either.
TEST_F(SerialTest, KeyBytesTakeOneCallEach) {
    auto lines = backend();
    // The opening calls are counted first, so the indices below refer to the two key bytes alone.
    const std::size_t before = files.calls.size();
    lines.write(0x37A, 5, Site::current());
    lines.write(0x37A, 0, Site::current());
    ASSERT_EQ(files.calls.size(), before + 2);
    EXPECT_EQ(files.calls[before].request, static_cast<unsigned long>(TIOCMBIS));
    EXPECT_EQ(files.calls[before + 1].request, static_cast<unsigned long>(TIOCMBIC));
}

TEST_F(SerialTest, DataWritesReachNothingOtherAddressesAreRefused) {
    auto lines = backend();
    const std::size_t before = files.calls.size();
    lines.write(0x378, 132, Site::current());
    EXPECT_EQ(files.calls.size(), before) << "the data register has no lines";
    // The data byte is kept in memory and read back, although no line carries it.
    EXPECT_EQ(lines.read(0x378), 132);

    test::expectRefusals(lines, {
                                    {0x037, "No serial line at 37h (LF_IO=serial): map it in LF_SERIAL"},
                                    {0x27A, "No serial line at 27Ah (LF_IO=serial): map it in LF_SERIAL"},
                                    {0x379, "379h is the read-only status register of /dev/ttyUSB0"},
                                });
    // The guide quotes this message, so the wording here, in the backend and in the guide has to
    // change together.
    EXPECT_TRUE(test::guideQuotes("No serial line at 27Ah (LF_IO=serial): map it in LF_SERIAL")) << "docs/hardware.md";
    EXPECT_EQ(files.calls.size(), before) << "a refused write reaches no line";
    // 61h and 42h are the PC's speaker and timer ports. The backend must not claim them, because a
    // bus gives an address to the first device that handles it.
    EXPECT_FALSE(lines.handles(0x61));
    EXPECT_FALSE(lines.handles(0x42));
}

TEST_F(SerialTest, ShutdownDropsTheLinesAndClosesOnce) {
    {
        auto lines = backend();
        lines.write(0x37A, 5, Site::current());
        lines.shutdown();
        EXPECT_EQ(files.lines["/dev/ttyUSB0"], 0);
        EXPECT_TRUE(files.openFds.empty());
        const std::size_t calls = files.calls.size();
        lines.write(0x37A, 0, Site::current());  // a crash handler's late key-up
        lines.write(0x37A, 5, Site::current());
        // Both late bytes are dropped without an error, the key-down as well as the key-up.
        EXPECT_EQ(files.calls.size(), calls) << "a closed port is neither reopened nor keyed";
        EXPECT_EQ(files.opened.size(), 1u);
    }
    // The inner block has ended, so the destructor has run by now and a second close would be
    // counted.
    EXPECT_EQ(files.closed.size(), 1u) << "not closed again by the destructor";
    // Key-down, the shutdown's drop, the close's hang-up.
    const auto& history = files.history["/dev/ttyUSB0"];
    // The open's own entries (both up, then two drops) come before these three, so stepping back
    // three from the end stays in range.
    EXPECT_EQ(std::vector<int>(history.end() - 3, history.end()), (std::vector<int>{kBoth, 0, 0}));
}

using test::OpenFailure;

class SerialOpenFailure : public SerialTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(SerialOpenFailure, StopsWithAReportNamingTheDeviceAndTheRemedy) {
    const auto& c = GetParam();
    test::failAsIn(files, c);
    // The backend is built inside the callback because the constructor is what raises the error.
    test::expectOpenFailure(raisedBy([&] { backend(c.map); }), c.kind, c.detail, files);
    // A failed start must not have raised a line on its way out.
    EXPECT_TRUE(files.argumentsOf(TIOCMBIS).empty());
}

// The same errno is judged by the call that gave it. EIO from the open means a port name with no
// UART behind it and is reported as missing, while EIO from TIOCEXCL is a plain I/O error naming
// the request. ENOTTY from the first TIOCMBIC shows that the device is not a serial one.
INSTANTIATE_TEST_SUITE_P(
    Errors, SerialOpenFailure,
    ::testing::Values(
        OpenFailure{"Missing", "", "/dev/ttyUSB0", 0, ENOENT, RunTimeError::DeviceUnavailable,
                    "/dev/ttyUSB0 (port 378h) is missing: plug in the adapter, or set LF_SERIAL"},
        OpenFailure{"NoUart", "", "/dev/ttyUSB0", 0, EIO, RunTimeError::DeviceUnavailable,
                    "/dev/ttyUSB0 (port 378h) is missing: plug in the adapter, or set LF_SERIAL"},
        OpenFailure{"NotPermitted", "", "/dev/ttyUSB0", 0, EACCES, RunTimeError::PermissionDenied,
                    "/dev/ttyUSB0 (port 378h): no access; add the user to group dialout, see ls -l /dev/ttyUSB0"},
        OpenFailure{"Busy", "", "/dev/ttyUSB0", 0, EBUSY, RunTimeError::DeviceUnavailable,
                    "/dev/ttyUSB0 (port 378h) is busy: another program holds it; see fuser -v /dev/ttyUSB0"},
        OpenFailure{"NoModemLines", "", "/dev/ttyUSB0", TIOCMBIC, ENOTTY, RunTimeError::DeviceUnavailable,
                    "/dev/ttyUSB0 (port 378h) has no modem lines: map a serial device in LF_SERIAL"},
        OpenFailure{"Other", "", "/dev/ttyUSB0", TIOCEXCL, EIO, RunTimeError::DeviceIoError,
                    "/dev/ttyUSB0 (port 378h): TIOCEXCL: Input/output error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialTest, AFailedLineChangeIsReported) {
    auto lines = backend();
    // Set only after the backend is open, so the failure belongs to the key-down and not to the
    // start.
    files.ioctlErrors[{"/dev/ttyUSB0", TIOCMBIS}] = EIO;  // the adapter was unplugged
    const auto error = raisedBy([&] { lines.write(0x37A, 5, Site::current()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error(), RunTimeError::DeviceIoError);
    EXPECT_EQ(error->detail(),
              "/dev/ttyUSB0: cannot raise the lines for 37Ah: Input/output error; was the adapter pulled out? dmesg "
              "tells");
    EXPECT_TRUE(test::guideQuotes(error->detail())) << "docs/hardware.md";
}

// A check never opens a serial device (the open raises DTR and RTS): it
// looks, and refuses with the line the start-up's open or first line
// request gives.
TEST_F(SerialTest, ACheckLooksAtTheDeviceWithoutOpeningIt) {
    DeviceLook good;
    good.characterDevice = true;
    good.subsystem = "tty";
    good.uartType = 4;
    good.mayReadWrite = true;
    // Each refused variant differs from `good` in a single field, so the message can only come
    // from that field.
    DeviceLook noUart = good, notTty = good, forbidden = good, held = good, unknown = good;
    noUart.uartType = 0;
    notTty.subsystem = "mem";
    forbidden.mayReadWrite = false;
    held.holders = {{777, "lfbeacon"}};
    unknown.subsystem = "";
    // A type of -1 must pass, while 0 is refused as missing: not knowing the UART is no ground for
    // refusal.
    unknown.uartType = -1;
    struct Case {
        const char* name;
        bool present;
        DeviceLook look;
        const char* detail;  // "": passes
    } cases[] = {
        {"a serial port", true, good, ""},
        {"a device sysfs does not describe", true, unknown, ""},
        {"missing", false, good, "/dev/ttyUSB0 (port 378h) is missing: plug in the adapter, or set LF_SERIAL"},
        {"a ttyS name without a UART", true, noUart,
         "/dev/ttyUSB0 (port 378h) is missing: plug in the adapter, or set LF_SERIAL"},
        {"not a tty", true, notTty, "/dev/ttyUSB0 (port 378h) has no modem lines: map a serial device in LF_SERIAL"},
        {"forbidden", true, forbidden,
         "/dev/ttyUSB0 (port 378h): no access; add the user to group dialout, see ls -l /dev/ttyUSB0"},
        {"held by a beacon", true, held, "/dev/ttyUSB0 (port 378h) is busy: held by a running beacon (process 777)"},
    };
    for (const auto& c : cases) {
        // A new fake for each case, so that looks, opens and history do not carry over.
        FakeSerialPorts ports;
        if (c.present) ports.devices["/dev/ttyUSB0"] = c.look;
        const auto error = raisedBy([&] {
            // The full cycle of prepare, write and shutdown runs in check mode, and none of these
            // steps may open the port or move a line.
            SerialBackend lines(parseSerialLineMap(""), ports, Site::current(), BusPurpose::Check);
            lines.prepare(0x37A, Site::current());
            lines.write(0x37A, 0x05, Site::current());
            lines.shutdown();
        });
        if (*c.detail) {
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(error->detail(), c.detail) << c.name;
        } else {
            EXPECT_FALSE(error) << c.name << ": " << error->detail();
        }
        // One look is enough for the whole cycle; prepare and write do not look again.
        EXPECT_EQ(ports.looked, std::vector<std::string>{"/dev/ttyUSB0"}) << c.name;
        EXPECT_TRUE(ports.opened.empty()) << c.name;
        // An open alone would have noted both lines up.
        EXPECT_TRUE(ports.history.empty()) << c.name << ": no line moved";
    }
}

TEST(SerialLineMap, ParsesMappingsAndLinesAndRefusesMalformedOnes) {
    // The entries cover the accepted spellings: blanks around an entry, a 0x prefix, an h suffix,
    // and a mapping with or without a line name.
    auto map = parseSerialLineMap(
        " 378:/dev/ttyS0 ,0x3bc:/dev/ttyUSB1:dtr,278h:/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0:rts");
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0].device, "/dev/ttyS0");
    // Without a line name the device gets both lines.
    EXPECT_TRUE(map[0].dtr && map[0].rts);
    EXPECT_EQ(map[1].base, 0x3BC);
    EXPECT_EQ(map[1].device, "/dev/ttyUSB1");
    EXPECT_TRUE(map[1].dtr && !map[1].rts);
    // The path holds colons of its own, so only a last part that names a line may be cut off.
    // Splitting at each colon would end the device at "pci-0000".
    EXPECT_EQ(map[2].device, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
    EXPECT_TRUE(!map[2].dtr && map[2].rts);

    const auto defaults = parseSerialLineMap("");
    ASSERT_EQ(defaults.size(), 1u);
    EXPECT_EQ(defaults[0].base, 0x378);
    EXPECT_EQ(defaults[0].device, "/dev/ttyUSB0");

    // In order: no device part, an empty device, an empty device with a line name, an address that
    // is not hexadecimal, an empty entry after the comma, and a valid number that is not accepted
    // as a port base.
    for (const char* bad : {"378", "378:", "378::dtr", "zz:/dev/ttyS0", "378:/dev/ttyS0,", "61:/dev/ttyS0"}) {
        const auto error = raisedBy([&] { parseSerialLineMap(bad); });
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->error(), RunTimeError::DeviceUnavailable);
        EXPECT_NE(error->detail().find("LF_SERIAL"), std::string::npos) << error->detail();
    }
}

// The whole way out of a program on the serial bus: the key is down when a
// terminating signal comes, and the lines must be down when it has ended.
// Runs in the death test's child; 0 when the lines ended down.
int keyDownThenTerminate() {
    auto* files = new FakeSerialPorts;  // outlives the bus the program keeps
    test::FakePortIo ports;
    test::FakePrivileges privileges;
    HostSystem system;
    system.files = files;
    system.ports = &ports;
    system.privileges = &privileges;
    // Installed as the process bus, so that portWrite in the program and in the safety hook
    // reaches this fake.
    installPortBus(buildBus([](const char* name) { return std::string(name) == "LF_IO" ? "serial" : ""; }, system));
    const int status = runProgram("SERIAL", [] {
        // The hook is set before the key goes down, so there is no moment in which a signal would
        // find the key down and no hook.
        setSafetyHook([] { portWrite(0x37A, 0x00); });
        portWrite(0x37A, 0x05);
        ::kill(::getpid(), SIGTERM);
        // The loop has no exit of its own, so runProgram can return only through the termination
        // that checkTermination acts on.
        for (;;) checkTermination();
    });
    // Key-down, then the safety hook's key-up, the shutdown's drop and the
    // hang-up of the close.
    const auto& history = files->history["/dev/ttyUSB0"];
    // The size is tested first, because stepping back four from the end of a shorter history would
    // leave the vector.
    const bool down =
        history.size() >= 4 && std::vector<int>(history.end() - 4, history.end()) == std::vector<int>{kBoth, 0, 0, 0};
    // 128 plus the signal number is the shell's convention for a death by signal: SIGTERM is 15,
    // so 143 is expected.
    return down && files->openFds.empty() && status == 128 + SIGTERM ? 0 : 1;
}

TEST(SerialAtProgramEnd, ASignalLeavesTheLinesDown) {
    // The "threadsafe" style runs the test binary anew for the child, so it does not inherit the
    // signal or bus state of earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit skips atexit handlers and static destructors, so the exit code is the function's
    // result and nothing closes the port afterwards.
    EXPECT_EXIT(std::_Exit(keyDownThenTerminate()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lf::backend
