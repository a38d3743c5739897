/*
 * These tests drive the backend that keys through one GPIO output line, on fake chips that keep
 * each line request and the physical level after every call. A mapping string is parsed, the
 * backend built from it requests the line at once, and bytes written to the control register then
 * move that line. Expected levels are physical, so an active-low line is high while the key is up.
 * The refusals are compared word for word, at start-up and in a check that requests nothing. The
 * last test goes through a whole program, from the built bus to its end by a signal.
 */
#include "services/device/port_devices/gpio.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "services/device/choice/bus_choice.h"
#include "services/ground/program_end.h"
#include "services/runtime/program.h"
#include "services/runtime/safety_hook.h"
#include "tests/services/device/port_devices/fake_gpio_chips.h"
#include "tests/services/device/port_devices/port_device_checks.h"
#include "tests/support/run_time_error.h"

namespace lf::backend {
namespace {

using test::raisedBy;

// Fixture with one set of fake chips per test. Tests that loop over cases build their own fakes
// instead, because requests, levels and descriptors pile up in a fake.
class GpioTest : public ::testing::Test {
protected:
    // The backend is built in place in the caller's variable, and its constructor already requests
    // the line. An error to be met at start-up must therefore be arranged in the chips before this
    // call, one to be met by a write after it.
    GpioBackend backend(const std::string& map = "378:gpiochip0:17") {
        return GpioBackend(parseGpioLineMap(map), chips);
    }
    // The one line request's descriptor.
    int line() const { return chips.lines.begin()->first; }
    // The backend works on these chips until its destructor has closed the line, so they must
    // outlive it. A local backend in a test body does end before the fixture's members.
    test::FakeGpioChips chips;
};

// However the chip is named and whichever level keys, the line is an
// output from its request on, at the key-up level, and the chip's own
// descriptor is closed again: only the line's request stays open.
TEST_F(GpioTest, TheLineIsRequestedAsAnOutputAtKeyUpAndTheChipClosed) {
    // Key-up is the inactive level, so highAtStart equals activeLow in each row: an active-low
    // line rests high, the others rest low.
    struct Case {
        const char* map;
        const char* chip;
        unsigned offset;
        bool activeLow;
        bool highAtStart;
    } cases[] = {
        {"378:gpiochip0:17", "/dev/gpiochip0", 17, false, false},
        {"378:/dev/gpiochip1:3:low", "/dev/gpiochip1", 3, true, true},
        {"378:pinctrl-bcm2711:4:HIGH", "/dev/gpiochip0", 4, false, false},
        {"378:raspberrypi-exp-gpio:7:low", "/dev/gpiochip1", 7, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        // With new chips for each case, requests[0] and the first entry of lines are surely this
        // case's own.
        test::FakeGpioChips fresh;
        {
            // The inner scope ends the backend before the last check, which thus shows that the
            // destructor alone, with no shutdown call, closes the line's descriptor.
            GpioBackend gpio(parseGpioLineMap(c.map), fresh);
            ASSERT_EQ(fresh.requests.size(), 1u) << "requested at start-up, before any key byte";
            const auto& request = fresh.requests[0];
            EXPECT_EQ(request.chip, c.chip);
            EXPECT_EQ(request.offset, c.offset);
            EXPECT_EQ(request.flags, GPIO_V2_LINE_FLAG_OUTPUT | (c.activeLow ? GPIO_V2_LINE_FLAG_ACTIVE_LOW : 0));
            EXPECT_FALSE(request.initialActive) << "key-up from the request on";
            EXPECT_EQ(request.consumer, "lfbeacon");
            const int fd = fresh.lines.begin()->first;
            // The fake notes a level at the request and after each set. Exactly one entry means
            // that the line began at key-up through the request itself, with no later set that
            // would leave a moment at another level.
            EXPECT_EQ(fresh.history[fd], std::vector<bool>{c.highAtStart});
            EXPECT_EQ(fresh.openFds, std::set<int>{fd}) << "the chip is closed, the request kept";
            for (const auto& [opened, flags] : fresh.openFlags) EXPECT_EQ(flags, O_RDWR | O_CLOEXEC) << opened;
        }
        EXPECT_TRUE(fresh.openFds.empty());
    }
}

// A label is looked for chip by chip; the first that carries it is used.
TEST_F(GpioTest, ALabelIsFoundAmongTheChips) {
    auto gpio = backend("378:raspberrypi-exp-gpio:2");
    EXPECT_EQ(chips.requests.at(0).chip, "/dev/gpiochip1");
    // The first chip carries another label, so the search has to go on to the second. Only the
    // first two opens are compared; whether the chip found is opened again for the request is left
    // free.
    EXPECT_EQ((std::vector<std::string>(chips.opened.begin(), chips.opened.begin() + 2)),
              (std::vector<std::string>{"/dev/gpiochip0", "/dev/gpiochip1"}));
}

// One keying case. The vectors bytes and high must be equally long, since the test reads high at
// each index of bytes.
struct KeyCase {
    const char* name;
    const char* map;
    std::vector<std::uint8_t> bytes;
    std::vector<bool> high;  // the physical level after each byte
};

// GoogleTest finds this by the argument's type and prints the case by name instead of dumping the
// bytes of the struct.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class GpioKeying : public GpioTest, public ::testing::WithParamInterface<KeyCase> {};

// Bit 0 of the control byte decides. 0Dh is 1101 in binary, so the line is active; 08h is 1000, so
// it is not. With ":low" the levels turn round: byte 5 makes the line active and therefore low.
TEST_P(GpioKeying, StrobeDrivesTheLineAtItsActiveLevel) {
    const auto& c = GetParam();
    auto gpio = backend(c.map);
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
        gpio.write(0x37A, c.bytes[i], Site::current());
        EXPECT_EQ(chips.lines[line()].high(), c.high[i]) << "after byte " << int(c.bytes[i]);
    }
    // The control register reads back the low four bits of the last byte: after FFh it gives 0Fh.
    EXPECT_EQ(gpio.read(0x37A), c.bytes.back() & 0x0F);
}

// The name of each case becomes part of the test's name, so it must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Bytes, GpioKeying,
    ::testing::Values(
        // The default key bytes, those of the emulated station, and each bit.
        KeyCase{"KeyBytes", "378:gpiochip0:17", {5, 0, 5, 0x0D, 0x08}, {true, false, true, true, false}},
        KeyCase{"OnlyStrobeKeys", "378:gpiochip0:17", {1, 4, 2, 8, 0xFF}, {true, false, false, false, true}},
        KeyCase{"ActiveLow", "378:gpiochip0:17:low", {5, 0, 0x0D, 0x08}, {false, true, false, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpioTest, DataWritesReachNothingOtherAddressesAreRefused) {
    auto gpio = backend("378:gpiochip0:17,278:gpiochip1:0");
    // Counted after construction, so the line requests of start-up are already in it and a later
    // difference can come only from the writes below.
    const std::size_t before = chips.calls.size();
    gpio.write(0x378, 132, Site::current());
    EXPECT_EQ(chips.calls.size(), before) << "the data register has no lines";
    EXPECT_EQ(gpio.read(0x378), 132);

    // 3BEh would be the control register of a port at 3BCh, which the map lacks. 379h belongs to
    // the mapped port at 378h but is its status register, hence the different message.
    test::expectRefusals(gpio, {
                                   {0x3BE, "No GPIO line at 3BEh (LF_IO=gpio): map it in LF_GPIO"},
                                   {0x379, "379h is the read-only status register of gpiochip0"},
                               });
    EXPECT_TRUE(test::guideQuotes("No GPIO line at 3BEh (LF_IO=gpio): map it in LF_GPIO")) << "docs/hardware.md";
    EXPECT_EQ(chips.calls.size(), before) << "a refused write reaches no line";
    // Each port keys its own line.
    gpio.write(0x27A, 5, Site::current());
    // Still the two requests of start-up: keying sets a line already held and requests none anew.
    EXPECT_EQ(chips.requests.size(), 2u);
    // Both lines are active high. 27Ah belongs to the port at 278h, so the line on gpiochip1 is
    // high and the one on gpiochip0 stays low.
    for (const auto& [fd, state] : chips.lines) EXPECT_EQ(state.high(), state.chip == "/dev/gpiochip1") << fd;
}

TEST_F(GpioTest, ShutdownSetsTheLineKeyUpThenReleasesItOnce) {
    {
        auto gpio = backend("378:gpiochip0:17:low");
        gpio.write(0x37A, 5, Site::current());
        gpio.shutdown();
        // The three levels are the request (inactive, high), byte 5 (active, low) and the shutdown
        // (high again). Closing adds no entry, so the last one was set while the line was still
        // held.
        EXPECT_EQ(chips.history[line()], (std::vector<bool>{true, false, true})) << "key-up before the release";
        EXPECT_EQ(chips.released, std::vector<int>{line()});
        const std::size_t calls = chips.calls.size();
        gpio.write(0x37A, 5, Site::current());  // a crash handler's late write
        EXPECT_EQ(chips.calls.size(), calls) << "a released line is neither requested again nor keyed";
    }
    EXPECT_EQ(chips.released.size(), 1u) << "not released again by the destructor";
    EXPECT_TRUE(chips.openFds.empty());
}

TEST_F(GpioTest, AFailedSetIsReported) {
    auto gpio = backend();
    // The fake files the line's descriptor under this made-up path, not under the chip's. The
    // error is set after construction, so the request succeeds and only the write fails.
    chips.ioctlErrors[{"/dev/gpiochip0 line 17", GPIO_V2_LINE_SET_VALUES_IOCTL}] = ENODEV;  // the chip went away
    const auto error = raisedBy([&] { gpio.write(0x37A, 5, Site::current()); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error(), RunTimeError::DeviceIoError);
    EXPECT_EQ(error->detail(), "/dev/gpiochip0 line 17: cannot set the line for 37Ah: No such device; the chip or its "
                               "driver went away: dmesg tells");
    EXPECT_TRUE(test::guideQuotes(error->detail())) << "docs/hardware.md";
}

using test::OpenFailure;

class GpioOpenFailure : public GpioTest, public ::testing::WithParamInterface<OpenFailure> {};

// Each failure must come out of the constructor. No set call may have been made by then, so a
// refused start-up has keyed nothing.
TEST_P(GpioOpenFailure, StopsWithAReportNamingTheLineAndTheRemedy) {
    const auto& c = GetParam();
    test::failAsIn(chips, c);
    test::expectOpenFailure(raisedBy([&] { backend(c.map); }), c.kind, c.detail, chips);
    EXPECT_TRUE(chips.argumentsOf(GPIO_V2_LINE_SET_VALUES_IOCTL).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Errors, GpioOpenFailure,
    ::testing::Values(
        OpenFailure{"Missing", "378:gpiochip4:17", "/dev/gpiochip4", 0, ENOENT, RunTimeError::DeviceUnavailable,
                    "/dev/gpiochip4 (port 378h) is missing: load the chip's driver, or name another chip in LF_GPIO "
                    "(gpiodetect lists them)"},
        OpenFailure{"NotPermitted", "378:gpiochip0:17", "/dev/gpiochip0", 0, EACCES, RunTimeError::PermissionDenied,
                    "/dev/gpiochip0 (port 378h): no access; add the user to group gpio, see ls -l /dev/gpiochip0"},
        // The label may be on the chip this user may not open.
        OpenFailure{"LabelNotPermitted", "378:gpio-sim.9-node0:1", "/dev/gpiochip0", 0, EACCES,
                    RunTimeError::PermissionDenied,
                    "/dev/gpiochip0 (port 378h): no access; add the user to group gpio, see ls -l /dev/gpiochip0"},
        OpenFailure{"NoSuchLabel", "378:gpio-sim.9-node0:1", "", 0, 0, RunTimeError::DeviceUnavailable,
                    "No GPIO chip labelled gpio-sim.9-node0 (port 378h): gpiodetect lists the chips; name one in "
                    "LF_GPIO"},
        OpenFailure{"NoSuchLine", "378:gpiochip1:8", "", 0, 0, RunTimeError::DeviceUnavailable,
                    "/dev/gpiochip1 (port 378h) has no line 8 (lines 0-7): see gpioinfo /dev/gpiochip1"},
        OpenFailure{"NotAChip", "378:/dev/null:1", "", 0, 0, RunTimeError::DeviceUnavailable,
                    "/dev/null (port 378h) is no GPIO chip: name a gpiochipN or a chip's label in LF_GPIO"},
        OpenFailure{"LineInUse", "378:gpiochip0:17", "/dev/gpiochip0", GPIO_V2_GET_LINE_IOCTL, EBUSY,
                    RunTimeError::DeviceUnavailable,
                    "/dev/gpiochip0 (port 378h) is busy: line 17 is held by another program; see gpioinfo "
                    "/dev/gpiochip0"},
        OpenFailure{"OldKernel", "378:gpiochip0:17", "/dev/gpiochip0", GPIO_V2_GET_LINE_IOCTL, ENOTTY,
                    RunTimeError::DeviceUnavailable,
                    "/dev/gpiochip0 (port 378h): the kernel has no GPIO line requests of version 2 (Linux 5.10 or "
                    "later)"},
        OpenFailure{"Other", "378:gpiochip0:17", "/dev/gpiochip0", GPIO_V2_GET_LINE_IOCTL, EIO,
                    RunTimeError::DeviceIoError, "/dev/gpiochip0 (port 378h): GPIO_V2_GET_LINE_IOCTL: Input/output error"}),
    [](const auto& info) { return std::string(info.param.name); });

// A line another program holds: the start-up's request is refused, and a
// check, which requests nothing, says the same from the line's state; both
// name the holder as gpioinfo shows it.
TEST_F(GpioTest, ALineInUseIsRefusedWithItsHolderByTheStartUpAndTheCheckAlike) {
    struct Case {
        const char* holder;
        const char* detail;
    } cases[] = {
        {"gpioset", "/dev/gpiochip0 (port 378h) is busy: line 17 is held by gpioset; see gpioinfo /dev/gpiochip0"},
        {"lfbeacon",
         "/dev/gpiochip0 (port 378h) is busy: line 17 is held by a running beacon; see gpioinfo /dev/gpiochip0"},
    };
    for (const auto& c : cases) {
        // Keying learns of the holder by a refused request, a check by asking for the line's
        // information; the text must be the same both ways.
        for (const BusPurpose purpose : {BusPurpose::Keying, BusPurpose::Check}) {
            SCOPED_TRACE(std::string(c.holder) + (purpose == BusPurpose::Check ? ", check" : ", start-up"));
            test::FakeGpioChips held;
            // This one entry makes the fake refuse the request with EBUSY and also show the line
            // as used, with the holder's name. The LineInUse case above sets only the error, so
            // there the message can say no more than "another program". The name lfbeacon is the
            // one this backend gives its own requests, which is why it is reported as a running
            // beacon.
            held.heldBy[{"/dev/gpiochip0", 17}] = c.holder;
            const auto error = raisedBy([&] { GpioBackend(parseGpioLineMap("378:gpiochip0:17"), held, Site::current(), purpose); });
            ASSERT_TRUE(error);
            EXPECT_EQ(error->error(), RunTimeError::DeviceUnavailable);
            EXPECT_EQ(error->detail(), c.detail);
            EXPECT_TRUE(held.openFds.empty());
        }
    }
}

// A check looks at the chip and the line and requests nothing: the refusals
// are the start-up's, and a usable line is left as it was.
TEST_F(GpioTest, ACheckRefusesAsTheStartUpDoesAndRequestsNoLine) {
    struct Case {
        const char* map;
        const char* detail;  // "": usable
    } cases[] = {
        {"378:gpiochip0:17", ""},
        {"378:pinctrl-bcm2711:17:low", ""},
        {"378:gpiochip4:17", "/dev/gpiochip4 (port 378h) is missing: load the chip's driver, or name another chip in "
                             "LF_GPIO (gpiodetect lists them)"},
        {"378:gpiochip1:8", "/dev/gpiochip1 (port 378h) has no line 8 (lines 0-7): see gpioinfo /dev/gpiochip1"},
        {"378:/dev/null:1", "/dev/null (port 378h) is no GPIO chip: name a gpiochipN or a chip's label in LF_GPIO"},
        {"378:gpio-sim.9-node0:1", "No GPIO chip labelled gpio-sim.9-node0 (port 378h): gpiodetect lists the chips; "
                                   "name one in LF_GPIO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        test::FakeGpioChips looked;
        // A check's look goes by the fake's device table, where the chips have the class gpio.
        // This entry makes /dev/null a device that exists but is of another class.
        looked.devices["/dev/null"] = {true, "mem", -1, true, {}};
        const auto checked = raisedBy([&] {
            GpioBackend gpio(parseGpioLineMap(c.map), looked, Site::current(), BusPurpose::Check);
            // Preparing the control port is part of the check too, and must request no line
            // either.
            gpio.prepare(0x37A, Site::current());
        });
        // The start-up does request a line when the mapping is usable, so it gets chips of its
        // own; on the shared ones the checks for an untouched line would fail.
        test::FakeGpioChips started;
        const auto start = raisedBy([&] { GpioBackend(parseGpioLineMap(c.map), started); });
        if (*c.detail == 0) {
            EXPECT_FALSE(checked) << checked->detail();
        } else {
            // Both errors must be there before their details are read below.
            ASSERT_TRUE(checked && start);
            EXPECT_EQ(checked->detail(), c.detail);
            EXPECT_EQ(start->detail(), c.detail) << "the start-up says the same";
        }
        EXPECT_TRUE(looked.requests.empty()) << "no line is requested";
        EXPECT_TRUE(looked.argumentsOf(GPIO_V2_LINE_SET_VALUES_IOCTL).empty());
        EXPECT_TRUE(looked.openFds.empty());
    }
}

TEST(GpioLineMap, ParsesChipLineAndLevelAndRefusesTheRest) {
    // Blanks around an entry are dropped, and the base is hexadecimal in either case with an
    // optional h. A level left out means active high, the same as ":high".
    auto map = parseGpioLineMap(" 378:gpiochip0:17 ,3bc:/dev/gpiochip1:3:low,278h:pinctrl-bcm2711:4:high");
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0].base, 0x378);
    EXPECT_EQ(map[0].device, "gpiochip0");
    EXPECT_EQ(map[0].line, 17u);
    EXPECT_FALSE(map[0].activeLow);
    EXPECT_EQ(map[1].base, 0x3BC);
    EXPECT_EQ(map[1].device, "/dev/gpiochip1");
    EXPECT_TRUE(map[1].activeLow);
    EXPECT_EQ(map[2].device, "pinctrl-bcm2711");
    EXPECT_EQ(map[2].line, 4u);
    EXPECT_FALSE(map[2].activeLow);

    // An empty value is refused because GPIO keying has no default line. The trailing comma counts
    // as an empty second entry, so the whole map is refused although its first entry is good.
    for (const char* bad : {"", "378", "378:gpiochip0", "378:gpiochip0:", "378::17", "378:gpiochip0:x",
                            "378:gpiochip0:-1", "378:gpiochip0:17:up", "378:gpiochip0:99999", "61:gpiochip0:17",
                            "378:gpiochip0:17,"}) {
        const auto error = raisedBy([&] { parseGpioLineMap(bad); });
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->error(), RunTimeError::DeviceUnavailable);
        EXPECT_NE(error->detail().find("LF_GPIO"), std::string::npos) << error->detail();
    }
    EXPECT_EQ(raisedBy([] { parseGpioLineMap(" "); })->detail(),
              "LF_IO=gpio needs LF_GPIO, the line that keys: BASE:CHIP:LINE[:low], e.g. 378:gpiochip0:17");
}

// The whole way out of a program keyed by GPIO: the key is down when a
// terminating signal comes, and the line must be key-up when it has ended.
// Runs in the death test's child; 0 when the line ended key-up, released.
int keyDownThenTerminate() {
    auto* chips = new test::FakeGpioChips;  // outlives the bus the program keeps
    test::FakePortIo ports;
    test::FakePrivileges privileges;
    HostSystem system;
    system.files = chips;
    system.ports = &ports;
    system.privileges = &privileges;
    // The bus is built from variables as in a real start, with the fakes below it, and installed
    // so that portWrite reaches the GPIO backend. Active low is the telling choice here: key-up is
    // a high level, which a line merely driven low at the end would not show.
    installPortBus(buildBus(
        [](const char* name) {
            const std::string variable = name;
            return variable == "LF_IO" ? "gpio" : variable == "LF_GPIO" ? "378:gpiochip0:17:low" : "";
        },
        system));
    // The body never returns by itself. It keys the line, sends itself SIGTERM and loops until
    // checkTermination acts on the signal, so the key is surely down when the end begins.
    const int status = runProgram("GPIO", [] {
        setSafetyHook([] { portWrite(0x37A, 0x00); });
        portWrite(0x37A, 0x05);
        ::kill(::getpid(), SIGTERM);
        for (;;) checkTermination();
    });
    const int fd = chips->lines.begin()->first;
    // Read after runProgram has returned, when the release must be done. Only the last level is
    // asked for, so it does not matter how many key-up writes the way out makes.
    const auto& history = chips->history[fd];
    // Requested high (key-up, active low), keyed low, then key-up again.
    const bool up = history.size() >= 3 && history[0] && !history[1] && history.back();
    // The line must have been released exactly once, and the status must be the shell's form for a
    // death by signal: 128 + 15 = 143 for SIGTERM.
    return up && chips->released == std::vector<int>{fd} && status == 128 + SIGTERM ? 0 : 1;
}

TEST(GpioAtProgramEnd, ASignalLeavesTheLineKeyUpAndReleased) {
    // In this style the child runs the test binary afresh instead of going on from a bare fork, so
    // it does not inherit the state of threads in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The signal, the installed bus and the safety hook stay in the child. _Exit hands over the
    // result without running exit handlers or static destructors, which could otherwise touch the
    // bus once more.
    EXPECT_EXIT(std::_Exit(keyDownThenTerminate()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lf::backend
