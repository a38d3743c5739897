/*
 * Drives the parallel port backend against fake device files that record opens, ioctls and looks,
 * and that can be told to fail at a chosen step. A port address is resolved through the map to a
 * device, which is opened, claimed and set to forward direction on first use, after which bytes go
 * to its data or control register. Preparing a port runs the same opening steps without writing,
 * and shutdown releases and closes it. A backend built for checking only looks at the device, so
 * its tests demand the same refusals with no open and no ioctl. Expected reports are compared as
 * whole strings, so a change of wording breaks these tests.
 */
#include "services/device/port_devices/ppdev.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sys/ioctl.h>

#include <cerrno>
#include <linux/ppdev.h>

#include "tests/services/device/port_devices/port_device_checks.h"
#include "tests/services/device/system/fakes.h"
#include "tests/support/run_time_error.h"

namespace lf::backend {
namespace {

using test::FakeDeviceFiles;
using test::IoctlCall;
using test::raisedBy;

class PpdevTest : public ::testing::Test {
protected:
    // Both requests pass a pointer to a single byte. Naming them to the fake lets the tests
    // compare recorded arguments with register values such as 84h.
    PpdevTest() { files.byteRequests = {PPWDATA, PPWCONTROL}; }
    // The backend works on the fixture's own files object, so errors planted after construction
    // still take effect. Several backends made in one test share a single record of opens and
    // calls.
    PpdevBackend backend(const std::string& map = "") { return PpdevBackend(parseParallelPortMap(map), files); }
    FakeDeviceFiles files;
};

TEST_F(PpdevTest, FirstWriteClaimsThePortDrivesDataForwardAndWritesTheRegisters) {
    auto ports = backend();
    EXPECT_TRUE(files.opened.empty()) << "nothing is opened before the first write";

    ports.write(0x378, 0x84, Site::current());
    ports.write(0x37A, 0x05, Site::current());
    ports.write(0x37A, 0x00, Site::current());

    ASSERT_EQ(files.opened, std::vector<std::string>{"/dev/parport0"});
    const int fd = 10;
    // The order matters: the port must be claimed before other requests are allowed on it, and the
    // data lines must point outward before a data byte can reach the pins. Comparing the entire
    // list also proves that the second and third writes neither claim again nor set the direction
    // again.
    const std::vector<IoctlCall> expected = {
        {fd, PPCLAIM, 0}, {fd, PPDATADIR, 0}, {fd, PPWDATA, 0x84}, {fd, PPWCONTROL, 0x05}, {fd, PPWCONTROL, 0x00}};
    EXPECT_EQ(files.calls, expected);
}

TEST_F(PpdevTest, ControlBytesReachThePinsWithTheirLowFourBitsOnly) {
    auto ports = backend();
    // Bit 5 would turn the data lines to input and lose the ratio; bit 4
    // enables the port's interrupt.
    for (std::uint8_t value : {0x25, 0x35, 0xFF, 0x10}) ports.write(0x37A, value, Site::current());
    // Masking with 0Fh gives 25h to 05h, 35h to 05h, FFh to 0Fh and 10h to 00h. The last one shows
    // that a byte made only of upper bits is still written, as zero, and not skipped.
    EXPECT_EQ(files.argumentsOf(PPWCONTROL), (std::vector<long>{0x05, 0x05, 0x0F, 0x00}));
    EXPECT_EQ(files.argumentsOf(PPDATADIR), std::vector<long>{0}) << "the data lines stay forward";
}

TEST_F(PpdevTest, PortsMapToTheirDevicesAndOpenOnlyWhenUsed) {
    auto ports = backend("378:/dev/parport0, 3BC:/dev/parport2");
    // 3BEh is 3BCh + 2, the control register of the second mapping. The first mapped device must
    // stay unopened, since opening happens per port.
    ports.write(0x3BE, 0x01, Site::current());
    EXPECT_EQ(files.opened, std::vector<std::string>{"/dev/parport2"});

    auto defaults = backend();
    defaults.write(0x278, 0x80, Site::current());
    // The record still holds the open made by the first backend, so only its last entry belongs to
    // this one.
    EXPECT_EQ(files.opened.back(), "/dev/parport1");
}

TEST_F(PpdevTest, AddressesWithoutAPortAreRefusedNotDropped) {
    auto ports = backend();
    // The first two addresses fall in no mapped port; 379h falls in one but cannot be written. The
    // reports differ because only the first two can be cured by changing the map.
    test::expectRefusals(ports, {
                                    {0x037, "No parallel port at 37h (LF_IO=ppdev): map it in LF_PARPORT"},  // "0378H"
                                    {0x3BC, "No parallel port at 3BCh (LF_IO=ppdev): map it in LF_PARPORT"},
                                    {0x379, "379h is the read-only status register of /dev/parport0"},
                                });
    EXPECT_TRUE(files.calls.empty()) << "a refused write reaches no device";
}

TEST_F(PpdevTest, SystemPortsAreLeftToTheSimulatedPcEverythingElseIsClaimed) {
    auto ports = backend();
    for (std::uint16_t address : {0x20, 0x21, 0x40, 0x42, 0x43, 0x61}) EXPECT_FALSE(ports.handles(address)) << address;
    // Claiming an address is wider than being able to drive it: 037h is claimed here although no
    // port lives there. That is what lets a mistyped address end in a refusal instead of vanishing
    // into the simulated PC.
    for (std::uint16_t address : {0x60, 0x64, 0x378, 0x37A, 0x3BC, 0x037}) EXPECT_TRUE(ports.handles(address)) << address;
}

using test::OpenFailure;

// PpdevTest already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class PpdevOpenFailure : public PpdevTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(PpdevOpenFailure, StopsWithAReportNamingTheDeviceAndTheRemedy) {
    const auto& c = GetParam();
    // The failure can be planted before the backend exists because nothing is opened until the
    // write below.
    test::failAsIn(files, c);
    auto ports = backend(c.map);
    test::expectOpenFailure(raisedBy([&] { ports.write(0x37A, 0x05, Site::current()); }), c.kind, c.detail, files);
    EXPECT_TRUE(files.argumentsOf(PPWCONTROL).empty());
}

// A request of 0 makes the open itself fail, while PPCLAIM lets the open succeed and fails the
// step after it. The PPCLAIM cases are thus the ones that prove a descriptor already obtained is
// closed again. The names become part of the test names, so they must be unique and use only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Errors, PpdevOpenFailure,
    ::testing::Values(
        OpenFailure{"Missing", "", "/dev/parport0", 0, ENOENT, RunTimeError::DeviceUnavailable,
                    "/dev/parport0 (port 378h) is missing: modprobe ppdev, or map the port in LF_PARPORT"},
        OpenFailure{"NotPermitted", "", "/dev/parport0", 0, EACCES, RunTimeError::PermissionDenied,
                    "/dev/parport0 (port 378h): no access; add the user to group lp, see ls -l /dev/parport0"},
        OpenFailure{"Busy", "", "/dev/parport0", PPCLAIM, EBUSY, RunTimeError::DeviceUnavailable,
                    "/dev/parport0 (port 378h) is busy: another program or the lp driver holds it"},
        OpenFailure{"Other", "", "/dev/parport0", PPCLAIM, EIO, RunTimeError::DeviceIoError,
                    "/dev/parport0 (port 378h): PPCLAIM: Input/output error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PpdevTest, PrepareClaimsThePortBeforeAnyWriteAndFailsAsAWriteWould) {
    auto ports = backend();
    ports.prepare(0x378, Site::current());
    ports.prepare(0x37A, Site::current());  // the same port: opened once
    ASSERT_EQ(files.opened, std::vector<std::string>{"/dev/parport0"});
    EXPECT_TRUE(files.argumentsOf(PPWDATA).empty() && files.argumentsOf(PPWCONTROL).empty()) << "nothing written";
    // This write must find the claim made by prepare; a second PPCLAIM would mean the two paths
    // keep separate state.
    ports.write(0x37A, 0x05, Site::current());
    EXPECT_EQ(files.argumentsOf(PPCLAIM).size(), 1u);

    auto busy = backend();
    // 27Ah is 278h + 2, which leads to /dev/parport1. The error is tied to that path, so the port
    // claimed by the first backend is unaffected.
    files.ioctlErrors[{"/dev/parport1", PPCLAIM}] = EBUSY;
    const auto error = raisedBy([&] { busy.prepare(0x27A, Site::current()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->detail(), "/dev/parport1 (port 278h) is busy: another program or the lp driver holds it");
    const auto refusal = raisedBy([&] { busy.prepare(0x037, Site::current()); });
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->detail(), "No parallel port at 37h (LF_IO=ppdev): map it in LF_PARPORT");
    EXPECT_TRUE(test::guideQuotes(refusal->detail())) << "docs/hardware.md";
}

TEST_F(PpdevTest, AFailedWriteIsReportedWithWhatToDo) {
    auto ports = backend();
    // Opening and claiming are finished before the error is planted, which leaves the register
    // write as the only step that can fail. The report then names the address written, 37Ah,
    // rather than the port's base.
    ports.prepare(0x37A, Site::current());
    files.ioctlErrors[{"/dev/parport0", PPWCONTROL}] = EIO;
    const auto error = raisedBy([&] { ports.write(0x37A, 0x05, Site::current()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error(), RunTimeError::DeviceIoError);
    EXPECT_EQ(error->detail(), "/dev/parport0: cannot write 37Ah: Input/output error; the port or its driver failed: "
                               "dmesg tells");
    EXPECT_TRUE(test::guideQuotes(error->detail())) << "docs/hardware.md";
}

TEST_F(PpdevTest, ShutdownReleasesAndClosesWithoutTouchingTheLines) {
    {
        // The inner scope makes the destructor run before the last check, after an explicit
        // shutdown has already released the port. Shutdown must therefore leave the backend in a
        // state where destruction has nothing more to release.
        auto ports = backend();
        ports.write(0x37A, 0x00, Site::current());  // the safety hook's key-up
        ports.shutdown();
        EXPECT_EQ(files.argumentsOf(PPRELEASE).size(), 1u);
        EXPECT_EQ(files.argumentsOf(PPWCONTROL), std::vector<long>{0x00}) << "the last byte stays on the pins";
        EXPECT_TRUE(files.openFds.empty());
    }
    EXPECT_EQ(files.argumentsOf(PPRELEASE).size(), 1u) << "released once, not again by the destructor";
}

// What a check finds at a port's device without opening or claiming it,
// each refusal with the line the start-up's open or claim gives.
TEST_F(PpdevTest, ACheckLooksAtTheDeviceAndRefusesAsTheOpenWould) {
    DeviceLook good;
    good.characterDevice = true;
    good.subsystem = "ppdev";
    good.mayReadWrite = true;
    struct Case {
        const char* name;
        bool present;
        DeviceLook look;
        RunTimeError error;  // 0: passes
        const char* detail;
    };
    // Each copy changes one property of the good device, so a refusal can be traced to that
    // property alone.
    DeviceLook noSysfs = good, forbidden = good, otherKind = good, notDevice = good, beacon = good, guardian = good,
               other = good;
    noSysfs.subsystem = "";
    forbidden.mayReadWrite = false;
    otherKind.subsystem = "tty";
    notDevice.characterDevice = false;
    // Two process names count as a beacon, lfbeacon and lf-guardian, and both give the same
    // wording with their own process number. Another holder, such as cupsd, is reported by its
    // name.
    beacon.holders = {{4321, "lfbeacon"}};
    guardian.holders = {{4322, "lf-guardian"}};
    other.holders = {{99, "cupsd"}};
    // The two wrong-device cases expect a report that mentions PPCLAIM although no ioctl is
    // issued: the check has to produce from the look alone the text a real claim would have given.
    const Case cases[] = {
        {"a ppdev device", true, good, RunTimeError{}, ""},
        {"no sysfs to tell its kind", true, noSysfs, RunTimeError{}, ""},
        {"missing", false, good, RunTimeError::DeviceUnavailable,
         "/dev/parport0 (port 378h) is missing: modprobe ppdev, or map the port in LF_PARPORT"},
        {"forbidden", true, forbidden, RunTimeError::PermissionDenied,
         "/dev/parport0 (port 378h): no access; add the user to group lp, see ls -l /dev/parport0"},
        {"another kind of device", true, otherKind, RunTimeError::DeviceIoError,
         "/dev/parport0 (port 378h): PPCLAIM: Inappropriate ioctl for device"},
        {"not a device", true, notDevice, RunTimeError::DeviceIoError,
         "/dev/parport0 (port 378h): PPCLAIM: Inappropriate ioctl for device"},
        {"held by a beacon", true, beacon, RunTimeError::DeviceUnavailable,
         "/dev/parport0 (port 378h) is busy: held by a running beacon (process 4321)"},
        {"held by a beacon's guardian", true, guardian, RunTimeError::DeviceUnavailable,
         "/dev/parport0 (port 378h) is busy: held by a running beacon (process 4322)"},
        {"held by another program", true, other, RunTimeError::DeviceUnavailable,
         "/dev/parport0 (port 378h) is busy: held by cupsd (process 99)"},
    };
    for (const Case& c : cases) {
        // Resetting the fake gives each case empty records. It is done before the backend is
        // built, when the previous iteration's backend is already destroyed. It also discards the
        // byte requests set by the fixture, which does no harm because no ioctl is expected here.
        files = FakeDeviceFiles{};
        if (c.present) files.devices["/dev/parport0"] = c.look;
        // The purpose passed here is what turns prepare from opening and claiming into looking
        // only.
        PpdevBackend ports(parseParallelPortMap(""), files, BusPurpose::Check);
        const auto error = raisedBy([&] { ports.prepare(0x37A, Site::current()); });
        if (c.error == RunTimeError{}) {
            // The streamed detail is evaluated only when the expectation fails, that is, when an
            // error is present, so the empty optional is not dereferenced on success.
            EXPECT_FALSE(error) << c.name << ": " << error->detail();
        } else {
            ASSERT_TRUE(error) << c.name;
            EXPECT_EQ(error->error(), c.error) << c.name;
            EXPECT_EQ(error->detail(), c.detail) << c.name;
        }
        // Exactly one look is expected, in passing and refused cases alike.
        EXPECT_EQ(files.looked, std::vector<std::string>{"/dev/parport0"}) << c.name;
        // Nothing opened, claimed or written, even by a write that reaches
        // the device (the bus refuses them before).
        ports.write(0x37A, 0x05, Site::current());
        (void)ports.guardedWrite(0x37A, 0x00, Site::current());
        ports.shutdown();
        EXPECT_TRUE(files.opened.empty()) << c.name;
        EXPECT_TRUE(files.calls.empty()) << c.name;
    }
}

TEST(ParallelPortMap, ParsesMappingsAndRefusesMalformedOnes) {
    // Entries may carry spaces around them and write the base plain, with 0x or with h. They are
    // stored in the order given, which the indexes below rely on.
    auto map = parseParallelPortMap(" 378:/dev/parport0 ,0x3bc:/dev/parport2,278h:/dev/parport1");
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[1].base, 0x3BC);
    EXPECT_EQ(map[1].device, "/dev/parport2");
    EXPECT_EQ(map[2].base, 0x278);

    // Among the refused forms are an entry with no device, a trailing comma that leaves an empty
    // entry, a base that is not hexadecimal, and 12345h, which does not fit in 16 bits. One bad
    // entry rejects the whole map, even when the entry before it is valid.
    for (const char* bad : {"378", "378:", "zz:/dev/parport0", "378:/dev/parport0,", "61:/dev/parport0", "12345:/dev/x"}) {
        const auto error = raisedBy([&] { parseParallelPortMap(bad); });
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->error(), RunTimeError::DeviceUnavailable);
        EXPECT_NE(error->detail().find("LF_PARPORT"), std::string::npos) << error->detail();
    }
}

}  // namespace
}  // namespace lf::backend
