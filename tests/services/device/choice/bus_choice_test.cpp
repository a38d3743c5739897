/*
 * Builds port buses from a map that takes the place of the environment, over fake device files,
 * port access and privileges, and checks which device serves an address, what is opened or granted
 * before the privileges go, and the exact wording of notices and refusals. A fixture test fills
 * env, builds, then asks the bus and the fakes what happened. The variables are read during the
 * build, so a changed env needs a new bus. The fakes outlive the buses of a test, so one that
 * counts afresh resets them first. The last tests use the process-wide bus instead.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/ppdev.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "services/device/choice/bus_choice.h"
#include "services/device/tone_shift.h"
#include "services/device/port_devices/gpio.h"
#include "services/device/port_devices/ioport.h"
#include "services/device/port_devices/ppdev.h"
#include "services/device/port_devices/serial.h"
#include "services/device/tone_outputs/emulated_speaker_ports.h"
#include "services/device/tone_outputs/speaker_ports.h"
#include "services/device/guardian.h"
#include "services/device/sim.h"
#include "services/runtime/program.h"
#include "services/runtime/safety_hook.h"
#include "tests/services/device/documents.h"
#include "tests/services/device/port_devices/fake_gpio_chips.h"
#include "tests/services/device/system/fakes.h"
#include "tests/support/run_time_error.h"

namespace lf::backend {
namespace {

using test::raisedBy;

class BusChoiceTest : public ::testing::Test {
protected:
    BusChoiceTest() : privileges(&ports) {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/lf-bus-XXXXXX";
        dir = ::mkdtemp(pattern);
        system.files = &files;
        system.ports = &ports;
        system.privileges = &privileges;
        system.consoles = {"/dev/tty0"};
        system.speakerDriver = true;
    }
    // A bus held by a test body is destroyed when that body ends, so its files are closed before
    // their directory is removed here.
    ~BusChoiceTest() override { std::filesystem::remove_all(dir); }

    std::unique_ptr<PortBus> build() {
        // A name that is not in the map reads as an empty string, which is how an unset variable
        // looks to buildBus. The count comes first because env[name] alone would add an entry.
        return buildBus([this](const char* name) { return env.count(name) ? env[name] : std::string(); }, system);
    }
    template <typename Device>
    bool routedTo(PortBus& bus, std::uint16_t address) {
        // Tests the concrete type of the device that answers the address; an address without a
        // device gives null and so counts as not routed.
        return dynamic_cast<Device*>(bus.deviceFor(address)) != nullptr;
    }

    std::map<std::string, std::string> env;
    test::FakeDeviceFiles files;
    test::FakePortIo ports;
    // Takes the address of ports to tell how many grants came before the drop, so it stays
    // declared after it.
    test::FakePrivileges privileges;
    // Holds pointers to the fakes above; a test may point it at others, which must then live as
    // long as the buses that use them.
    HostSystem system;
    std::string dir;
};

TEST_F(BusChoiceTest, DefaultIsTheSimulatedPcForEveryPort) {
    auto bus = build();
    for (std::uint16_t address : {0x20, 0x21, 0x40, 0x42, 0x43, 0x61, 0x378, 0x37A, 0x60})
        EXPECT_TRUE(routedTo<SimulatedPc>(*bus, address)) << address;
    // The default must need no rights and touch no device, so that the program runs on any
    // machine.
    EXPECT_TRUE(ports.grants.empty());
    EXPECT_TRUE(files.opened.empty());
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    // The separator goes before a name once there is text, so one name stands alone and an empty
    // list gives an empty string.
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

TEST_F(BusChoiceTest, UnknownValuesAreRefusedWithTheAcceptedOnes) {
    // The expected lists are made from the same tables the refusal uses, so a new choice needs no
    // change here.
    const std::string io = "; use one of: " + joined(ioChoiceNames());
    const std::string tone = "; use one of: " + joined(toneChoiceNames());
    // Besides misspelt names, the cases cover two near misses: SIM shows that case matters, and
    // wav: that the prefix without a path is no choice.
    struct Case {
        const char* variable;
        const char* value;
        std::string detail;
    } cases[] = {
        {"LF_IO", "ppdve", "LF_IO=ppdve is not known" + io},
        {"LF_IO", "SIM", "LF_IO=SIM is not known" + io},
        {"LF_TONE", "beep", "LF_TONE=beep is not known" + tone},
        {"LF_TONE", "wav:", "LF_TONE=wav: is not known" + tone},
    };
    for (const auto& c : cases) {
        // Assigning replaces the whole map, so the variable of the case before is unset again.
        env = {{c.variable, c.value}};
        const auto error = raisedBy([&] { build(); });
        ASSERT_TRUE(error) << c.value;
        EXPECT_EQ(error->error(), RunTimeError::DeviceUnavailable);
        EXPECT_EQ(error->detail(), c.detail);
    }
    // The comparisons above would pass with the tables in any order; these two hold sim at the
    // front.
    EXPECT_EQ(ioChoiceNames().front(), "sim");
    EXPECT_EQ(toneChoiceNames().front(), "sim");
}

std::string readSource(const std::string& path) {
    // LF_SOURCE_DIR is set by the build. A file that cannot be opened reads as an empty string,
    // which the caller has to check for.
    std::ifstream in(std::string(LF_SOURCE_DIR) + "/" + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The line of `text` that starts with `start` and what follows it up to the
// next line starting with `end` (or the end).
std::string section(const std::string& text, const std::string& start, const std::string& end) {
    // The newline in front ties the match to the beginning of a line. It becomes the first
    // character of the result, and a match on the very first line of the text is not found.
    const auto from = text.find("\n" + start);
    if (from == std::string::npos) return {};
    // The search starts behind the matched text, so a table row starting with | does not end at
    // itself. When start closes with a newline, that newline is consumed too, and an end on the
    // line right after it is passed over.
    const auto to = text.find("\n" + end, from + start.size() + 1);
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Every name the tables accept is told to the users where they look for it.
TEST(ChoiceNames, TheReadmeTheManualAndTheHardwareGuideNameEveryOne) {
    const std::string readme = readSource("README.md");
    const std::string manual = readSource("man/lfbeacon.1.in");
    const std::string guide = readSource("docs/hardware.md");
    // An empty text would make the searches below fail one by one; this names the real cause, a
    // file that was not read.
    ASSERT_FALSE(readme.empty() || manual.empty() || guide.empty());
    struct Variable {
        const char* name;
        std::vector<std::string> values;
    } variables[] = {{"LF_IO", ioChoiceNames()}, {"LF_TONE", toneChoiceNames()}};
    for (const auto& variable : variables) {
        const std::string var = variable.name;
        // A row of the table ends where the next one begins, so a name told only under another
        // variable does not count.
        const std::string row = section(readme, "| `" + var + "` |", "|");
        const std::string entry = section(manual, ".B " + var + "\n", ".TP");
        const std::string guideRow = section(guide, "| `" + var + "` |", "|");
        ASSERT_FALSE(row.empty() || entry.empty() || guideRow.empty()) << var;
        for (const auto& value : variable.values) {
            EXPECT_NE(row.find("`" + value + "`"), std::string::npos) << "README, " << var << ": " << value;
            EXPECT_NE(guideRow.find("`" + value + "`"), std::string::npos) << "hardware.md, " << var << ": " << value;
            // The manual has no backquotes, so a name counts only with a space on both sides: one
            // at the start or end of a line, or with a comma after it, is not found.
            EXPECT_NE(entry.find(" " + value + " "), std::string::npos) << "lfbeacon.1, " << var << ": " << value;
        }
    }
}

// The QRSS keying asks the tone device for its fine shift: the outputs that
// render samples have one; timer channel 2 (speaker, simulated PC) has none.
TEST_F(BusChoiceTest, OnlyTheSampleOutputsShiftTheTone) {
    EXPECT_EQ(shiftingToneChoiceNames(), (std::vector<std::string>{"audio", "wav:PATH", "raw:PATH"}));
    std::unique_ptr<PortBus> bus;
    for (const std::string& tone : {"wav:" + dir + "/tone.wav", "raw:" + dir + "/tone.raw"}) {
        env = {{"LF_TONE", tone}};
        bus = build();
        // Asks whether the device behind timer channel 2 is a ToneShifter as well; the bus hands
        // it out only as a port device.
        const auto* shifter = dynamic_cast<ToneShifter*>(bus->deviceFor(port::kTimer2));
        ASSERT_NE(shifter, nullptr) << tone;
        EXPECT_GT(shifter->shiftResolutionHz(), 0) << tone;
        // The shifts in use are far coarser: 4 Hz at the antenna with a ratio of 132 is about 0.03
        // Hz in the tone.
        EXPECT_LT(shifter->shiftResolutionHz(), 1e-6) << tone;
    }
    for (const std::string& tone : std::vector<std::string>{"sim", "speaker"}) {
        env = {{"LF_TONE", tone}};
        bus = build();
        const auto* none = dynamic_cast<ToneShifter*>(bus->deviceFor(port::kTimer2));
        // A device can say no in two ways, by not being a ToneShifter or by giving a resolution of
        // 0, and callers must accept both.
        EXPECT_TRUE(none == nullptr || none->shiftResolutionHz() == 0) << tone;
    }
}

TEST_F(BusChoiceTest, HardwareTakesItsPortsAndTheKernelsStaySimulated) {
    env = {{"LF_IO", "ppdev"}, {"LF_TONE", "wav:" + dir + "/tone.wav"}};
    auto bus = build();
    // The parallel device answers for more than the port it is mapped to: 60h goes to it as well
    // and not to the simulated PC.
    for (std::uint16_t address : {0x378, 0x37A, 0x278, 0x3BC, 0x60})
        EXPECT_TRUE(routedTo<PpdevBackend>(*bus, address)) << address;
    for (std::uint16_t address : {0x42, 0x43, 0x61}) EXPECT_TRUE(routedTo<EmulatedSpeakerPorts>(*bus, address)) << address;
    // These stay simulated even with hardware chosen for both the keying and the tone.
    for (std::uint16_t address : {0x20, 0x21, 0x40}) EXPECT_TRUE(routedTo<SimulatedPc>(*bus, address)) << address;
    EXPECT_TRUE(files.opened.empty()) << "parallel ports open at their first write";
}

// Files the environment names are opened only once the privileges are
// gone, so with the rights of the user who started the program.
class RecordingPrivileges : public Privileges {
public:
    explicit RecordingPrivileges(std::vector<std::string> watched) : watched_(std::move(watched)) {}
    // Notes which of the watched files exist at the moment of the drop. One that does was created
    // too early, with the rights of the privileged program. The 0 reports success, so the build
    // goes on.
    int dropToRealUser() override {
        ++drops;
        for (const auto& path : watched_)
            if (::access(path.c_str(), F_OK) == 0) existingAtDrop.push_back(path);
        return 0;
    }
    int drops = 0;
    std::vector<std::string> existingAtDrop;

private:
    std::vector<std::string> watched_;
};

TEST_F(BusChoiceTest, FilesTheEnvironmentNamesAreOpenedAfterThePrivilegesGo) {
    const std::string trace = dir + "/trace", wav = dir + "/tone.wav";
    RecordingPrivileges recording({trace, wav});
    // The recorder replaces the fixture's own fake, so the count of drops is kept here and not in
    // privileges.
    system.privileges = &recording;
    env = {{"LF_TONE", "wav:" + wav}, {"LF_TRACE", trace}};
    (void)build();
    EXPECT_EQ(recording.drops, 1);
    EXPECT_TRUE(recording.existingAtDrop.empty());
    // An empty list above would also result if the files were never created; these two checks rule
    // that out.
    EXPECT_EQ(::access(trace.c_str(), F_OK), 0);
    EXPECT_EQ(::access(wav.c_str(), F_OK), 0);

    // The raw tone stream is such a file too.
    const std::string raw = dir + "/tone.raw";
    // The watched paths are fixed at construction, so another file needs another recorder.
    RecordingPrivileges streaming({raw});
    system.privileges = &streaming;
    env = {{"LF_TONE", "raw:" + raw}};
    auto bus = build();
    for (std::uint16_t address : {0x42, 0x43, 0x61}) EXPECT_TRUE(routedTo<EmulatedSpeakerPorts>(*bus, address)) << address;
    EXPECT_TRUE(streaming.existingAtDrop.empty());
    EXPECT_EQ(::access(raw.c_str(), F_OK), 0);
    bus->shutdown();
    // Back to the first recorder, whose counter is set to zero for the refused build.
    system.privileges = &recording;

    // A refused choice gives them up too: the end may still write a file.
    recording.drops = 0;
    env = {{"LF_IO", "parallel"}};
    // This build throws, so the drop has to happen on the way out of a refusal too and not only at
    // the end of a successful start.
    EXPECT_TRUE(raisedBy([&] { build(); }));
    EXPECT_EQ(recording.drops, 1);
}

TEST_F(BusChoiceTest, SerialKeyingOpensItsDeviceBeforeThePrivilegesGoAndSaysWhatItCannotDo) {
    // The value reads port, device, line: the device stands in for the parallel port at 3BCh and
    // keys with RTS.
    env = {{"LF_IO", "serial"}, {"LF_SERIAL", "3BC:/dev/ttyS1:rts"}};
    auto bus = build();
    // The serial device is opened during the build, unlike a parallel port, which waits for its
    // first write; after the drop the user might lack the right to open it.
    EXPECT_EQ(files.opened, std::vector<std::string>{"/dev/ttyS1"});
    EXPECT_EQ(privileges.drops, 1);
    for (std::uint16_t address : {0x3BC, 0x3BE, 0x37A}) EXPECT_TRUE(routedTo<SerialBackend>(*bus, address)) << address;
    EXPECT_TRUE(routedTo<SimulatedPc>(*bus, 0x61));
    EXPECT_EQ(bus->notice(), "Serial keying: the ratio is not output; set the PLL by hand, use the fixed mode");
    // The guide quotes the notice as an indented line of its own, so a change of wording has to be
    // made in both places.
    EXPECT_NE(test::hardwareGuide().find("    " + bus->notice() + "\n"), std::string::npos) << "docs/hardware.md";

    env = {{"LF_IO", "ppdev"}};
    EXPECT_EQ(build()->notice(), "") << "only the serial lines have something to say";
}

TEST_F(BusChoiceTest, GpioKeyingRequestsItsLineBeforeThePrivilegesGoAndSaysWhatItCannotDo) {
    // Declared before the bus, so it is destroyed after it and the bus can still release its line
    // at the end.
    test::FakeGpioChips chips;
    system.files = &chips;
    // Checks the order from inside the open itself; a count taken after the build could not tell
    // which came first.
    chips.onOpen = [&](int) { EXPECT_EQ(privileges.drops, 0) << "requested with the privileges still held"; };
    env = {{"LF_IO", "gpio"}, {"LF_GPIO", "3BC:pinctrl-bcm2711:17"}};
    auto bus = build();
    ASSERT_EQ(chips.requests.size(), 1u);
    EXPECT_EQ(chips.requests[0].chip, "/dev/gpiochip0");
    EXPECT_EQ(privileges.drops, 1);
    for (std::uint16_t address : {0x3BC, 0x3BE, 0x37A}) EXPECT_TRUE(routedTo<GpioBackend>(*bus, address)) << address;
    EXPECT_TRUE(routedTo<SimulatedPc>(*bus, 0x61));
    EXPECT_EQ(bus->notice(), "GPIO keying: the ratio is not output; set the PLL by hand, use the fixed mode");
    EXPECT_NE(test::hardwareGuide().find("    " + bus->notice() + "\n"), std::string::npos) << "docs/hardware.md";
    // 3BEh is the control port of the base 3BCh, two above it, and 5 is the value that keys the
    // transmitter, so the line must go high.
    bus->write(0x3BE, 5, Site::current());
    EXPECT_TRUE(chips.lines.begin()->second.high());

    // The new map has no LF_GPIO, and a default could drive a pin that something else is wired to.
    env = {{"LF_IO", "gpio"}};
    EXPECT_TRUE(raisedBy([&] { build(); })) << "no line is guessed";
}

TEST_F(BusChoiceTest, PortOutputIsGrantedBeforeThePrivilegesGo) {
    env = {{"LF_IO", "ioport"}, {"LF_IOPORTS", "3BC"}, {"LF_TONE", "speaker"}};
    auto bus = build();
    // A grant is a first port and a count: 3BCh and 3 covers 3BCh to 3BEh, 42h and 2 covers 42h
    // and 43h, and 61h stands alone.
    EXPECT_EQ(ports.grants, (std::vector<std::pair<std::uint16_t, unsigned>>{{0x3BC, 3}, {0x42, 2}, {0x61, 1}}));
    EXPECT_EQ(privileges.drops, 1);
    // Equal to the number of grants above, so none was asked for after the drop, when the kernel
    // would refuse it.
    EXPECT_EQ(privileges.grantsBeforeDrop, 3u);
    EXPECT_TRUE(routedTo<IoPortBackend>(*bus, 0x3BE));
    EXPECT_TRUE(routedTo<SpeakerPorts>(*bus, 0x61));
    EXPECT_TRUE(routedTo<SimulatedPc>(*bus, 0x40));

    // Everything else still succeeds, so the refusal can only come from the failed drop.
    privileges.dropError = EPERM;
    const auto error = raisedBy([&] { build(); });
    ASSERT_TRUE(error) << "a program that cannot give up root does not go on";
    EXPECT_EQ(error->error(), RunTimeError::PermissionDenied);
}

TEST_F(BusChoiceTest, SpeakerFallsBackToTheConsoleAndOtherwiseSaysWhy) {
    env = {{"LF_TONE", "speaker"}};
    // With port access refused the speaker is tried through the console, which then has to serve
    // the same port addresses.
    ports.grantError = EPERM;
    auto bus = build();
    EXPECT_TRUE(routedTo<EmulatedSpeakerPorts>(*bus, 0x42));
    EXPECT_EQ(files.opened, std::vector<std::string>{"/dev/tty0"});

    // The console still opens, so what is missing now is the driver behind it, and the advice is
    // to load it.
    system.speakerDriver = false;
    const auto driverError = raisedBy([&] { build(); });
    ASSERT_TRUE(driverError);
    EXPECT_EQ(driverError->detail(), "LF_TONE=speaker: no port access and no PC speaker driver: modprobe pcspkr");

    // The driver is still marked as missing, yet the detail speaks of the console: whether it
    // opens is judged first. Both reasons are given, EPERM for the ports and EACCES for the
    // console.
    files.openErrors["/dev/tty0"] = EACCES;
    const auto error = raisedBy([&] { build(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error(), RunTimeError::DeviceUnavailable);
    EXPECT_EQ(error->detail(),
              "LF_TONE=speaker: no port access (Operation not permitted; root or CAP_SYS_RAWIO) and no console "
              "(/dev/tty0: Permission denied)");
}

TEST_F(BusChoiceTest, TraceNameChoosesTextOrValueChangeDump) {
    // The upper case ending shows that the choice of format does not depend on the case of the
    // extension.
    env = {{"LF_TRACE", dir + "/trace.VCD"}};
    {
        // The bus lives only in this inner block, so the trace is closed and complete before it is
        // read back below.
        auto bus = build();
        bus->write(0x37A, 0x05);
    }
    std::ifstream vcd(dir + "/trace.VCD");
    std::string first;
    std::getline(vcd, first);
    // A search from the end limited to position 0 matches only at the start, so this asks whether
    // the line begins with $date, as a value change dump does here.
    EXPECT_EQ(first.rfind("$date", 0), 0u) << first;

    env = {{"LF_TRACE", dir + "/trace.txt"}};
    {
        auto bus = build();
        bus->write(0x37A, 0x05);
    }
    std::ifstream text(dir + "/trace.txt");
    std::string line;
    std::getline(text, line);
    // A text line gives the port as four hexadecimal digits and the value as two.
    EXPECT_NE(line.find(" 037A 05"), std::string::npos) << line;
}

TEST_F(BusChoiceTest, AFailingTraceIsDroppedAndTheWritesGoOn) {
    // A full disk under LF_TRACE must not keep a byte from the transmitter,
    // the last key-up least of all, nor end the program: the trace is dropped
    // with a warning and every write reaches the port.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    // Names the two requests that carry a byte, whose arguments are compared below.
    files.byteRequests = {PPWCONTROL, PPWDATA};
    env = {{"LF_IO", "ppdev"}, {"LF_TRACE", "/dev/full"}};
    auto bus = build();
    EXPECT_EQ(bus->traceWarning(), "");
    // Both writes are in one call, so an error from the first would keep the second, the key-up,
    // from being made.
    const auto error = raisedBy([&] {
        bus->write(0x37A, 0x05);
        bus->write(0x37A, 0x00);
    });
    // The detail is evaluated only when the check fails, so an empty error is not dereferenced.
    EXPECT_FALSE(error) << error->detail();
    // Both bytes in this order: the failing trace neither held back the key-down nor swallowed the
    // key-up after it.
    EXPECT_EQ(files.argumentsOf(PPWCONTROL), (std::vector<long>{0x05, 0x00}));
    EXPECT_EQ(bus->traceWarning(), "Port trace stopped (Disk full); keying goes on");
    EXPECT_NE(bus->traceFailureDetail().find("Cannot write the port trace /dev/full"), std::string::npos);
}

// The line naming the hardware in use says what the variables chose and
// which device serves the ports the program keys and sets the ratio on.
TEST_F(BusChoiceTest, TheHardwareLineNamesEachBackendAndItsDevices) {
    const std::vector<std::uint16_t> lpt1 = {0x378, 0x37A};
    // The line looks up the devices by the ports in used, in their order. With 278h mapped to
    // parport1 and 378h to parport0, the ports 278h and 37Ah give parport1 first and then
    // parport0, because 37Ah is the control port of 378h.
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::uint16_t> used;
        std::string line;
    } cases[] = {
        {{}, lpt1, "Keying: sim (simulated: nothing is keyed); tone: sim (simulated: silent)"},
        {{{"LF_IO", "ppdev"}, {"LF_TONE", "speaker"}},
         lpt1,
         "Keying: ppdev /dev/parport0 (port 378h); tone: speaker (ports 42h, 43h, 61h)"},
        {{{"LF_IO", "ppdev"}, {"LF_PARPORT", "378:/dev/parport0,278:/dev/parport1"}},
         {0x278, 0x37A},
         "Keying: ppdev /dev/parport1 (port 278h), /dev/parport0 (port 378h); tone: sim (simulated: silent)"},
        {{{"LF_IO", "serial"}, {"LF_SERIAL", "378:/dev/ttyS1:rts"}},
         lpt1,
         "Keying: serial /dev/ttyS1 (port 378h); tone: sim (simulated: silent)"},
        {{{"LF_IO", "ioport"}}, lpt1, "Keying: ioport ports 378h-37Ah; tone: sim (simulated: silent)"},
        // A port no device serves is the start-up's refusal to make; the
        // line names what there is.
        {{{"LF_IO", "ppdev"}, {"LF_PARPORT", "3BC:/dev/parport2"}}, lpt1, "Keying: ppdev; tone: sim (simulated: silent)"},
        {{{"LF_TONE", "wav:" + dir + "/tone.wav"}},
         lpt1,
         "Keying: sim (simulated: nothing is keyed); tone: wav:" + dir + "/tone.wav"},
    };
    for (const Case& c : cases) {
        env = c.env;
        auto bus = build();
        EXPECT_EQ(bus->hardwareLine(c.used), c.line);
        bus->shutdown();
    }
    // The speaker through the console, where the ports are not granted.
    ports.grantError = EPERM;
    env = {{"LF_TONE", "speaker"}};
    EXPECT_EQ(build()->hardwareLine(lpt1),
              "Keying: sim (simulated: nothing is keyed); tone: speaker (console /dev/tty0)");
}

// A check builds the same choices but only looks: nothing is opened that a
// line, a reader or a running beacon would notice, no file is created, no
// guardian forked, and every port write is refused.
TEST_F(BusChoiceTest, ACheckBusLooksAtTheDevicesAndWritesNothing) {
    const std::string trace = dir + "/trace", wav = dir + "/tone.wav";
    // What a look at a device file reports without opening it; the check has to decide from this
    // alone.
    backend::DeviceLook parport;
    parport.characterDevice = true;
    parport.subsystem = "ppdev";
    parport.mayReadWrite = true;
    files.devices["/dev/parport0"] = parport;
    backend::DeviceLook tty = parport;
    tty.subsystem = "tty";
    files.devices["/dev/ttyUSB0"] = tty;
    // Asks for a guardian, so that its absence below is due to the check and not to the setting.
    system.guardian = true;
    struct Case {
        std::map<std::string, std::string> env;
        std::string line;
    } cases[] = {
        {{{"LF_IO", "ppdev"}, {"LF_TONE", "wav:" + wav}, {"LF_TRACE", trace}},
         "Keying: ppdev /dev/parport0 (port 378h); tone: wav:" + wav},
        {{{"LF_IO", "serial"}, {"LF_TONE", "speaker"}},
         "Keying: serial /dev/ttyUSB0 (port 378h); tone: speaker (ports 42h, 43h, 61h)"},
        {{{"LF_IO", "ioport"}, {"LF_TONE", "raw:" + dir + "/tone.raw"}},
         "Keying: ioport ports 378h-37Ah; tone: raw:" + dir + "/tone.raw"},
    };
    for (const Case& c : cases) {
        env = c.env;
        // A fresh fake for each case, so the empty lists below speak of this case alone. It has
        // forgotten the devices too, so they are entered again.
        files = test::FakeDeviceFiles{};
        files.devices = {{"/dev/parport0", parport}, {"/dev/ttyUSB0", tty}};
        // Called directly and not through build, which leaves the purpose at its default.
        auto bus = buildBus([this](const char* name) { return env.count(name) ? env[name] : std::string(); }, system,
                            Site::current(), BusPurpose::Check);
        // A start-up prepares its ports this way before the first write; in a check this must
        // still open nothing.
        bus->prepare(0x378);
        bus->prepare(0x37A);
        EXPECT_EQ(bus->hardwareLine({0x378, 0x37A}), c.line);
        for (std::uint16_t address : {0x37A, 0x378, 0x61, 0x42}) {
            const auto refused = raisedBy([&] { bus->write(address, 0x05); });
            ASSERT_TRUE(refused) << address;
            EXPECT_EQ(refused->error(), RunTimeError::IllegalFunctionCall);
        }
        // The guarded write is a path of its own to the port and is refused too, even for the
        // key-up value 0.
        EXPECT_TRUE(raisedBy([&] { (void)bus->guardedWrite(0x37A, 0x00); }));
        bus->shutdown();
        EXPECT_TRUE(files.opened.empty()) << c.line;
        EXPECT_TRUE(files.calls.empty()) << c.line;
        EXPECT_FALSE(guardianRunning());
        // Looked at after the shutdown, as a file could also be created while the bus is closing.
        for (const std::string& file : {trace, wav, dir + "/tone.raw"})
            EXPECT_NE(::access(file.c_str(), F_OK), 0) << file;
    }
    // Covers all the cases above, since this fake is not reset between them.
    EXPECT_EQ(ports.outs.size(), 0u);
    // The speaker's console is opened to see it is one, but never sounded:
    // another beacon may be sounding through it.
    ports.grantError = EPERM;
    files = test::FakeDeviceFiles{};
    env = {{"LF_TONE", "speaker"}};
    auto bus = buildBus([this](const char* name) { return env.count(name) ? env[name] : std::string(); }, system,
                        Site::current(), BusPurpose::Check);
    // Consoles are recorded apart from other files, so this open can be expected while calls,
    // which would include a sound request, must stay empty.
    EXPECT_EQ(files.consolesOpened, std::vector<std::string>{"/dev/tty0"});
    EXPECT_TRUE(files.calls.empty());
    // A start-up ends this line after the console's name; the check adds that it was not tried,
    // since only sounding it would prove that it works.
    EXPECT_EQ(bus->hardwareLine({0x378, 0x37A}), "Keying: sim (simulated: nothing is keyed); tone: speaker (console "
                                     "/dev/tty0, not tried)");
}

#ifdef LF_HAVE_ALSA
// A sound card that does not open says what to do, at a start-up and at a
// check alike.
TEST_F(BusChoiceTest, ASoundCardThatDoesNotOpenSaysWhatToDo) {
    // No machine is likely to have a card numbered 97, so the open fails with or without sound
    // hardware.
    env = {{"LF_TONE", "audio"}, {"LF_AUDIO_DEVICE", "hw:97"}};
    for (const BusPurpose purpose : {BusPurpose::Keying, BusPurpose::Check}) {
        const auto error = raisedBy([&] {
            (void)buildBus([this](const char* name) { return env.count(name) ? env[name] : std::string(); }, system,
                           Site::current(), purpose);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->error(), RunTimeError::DeviceUnavailable);
        const std::string detail = error->detail();
        // Only the beginning and the end are compared, because the reason between them comes from
        // the sound library and may differ between systems.
        EXPECT_EQ(detail.rfind("LF_TONE=audio: cannot open hw:97: ", 0), 0u) << detail;
        const std::string advice = "; aplay -l lists the cards; set LF_AUDIO_DEVICE, e.g. plughw:1,0";
        EXPECT_TRUE(detail.ends_with(advice)) << detail;
    }
}
#endif

// A check refuses what the start-up would refuse, with the same lines.
TEST_F(BusChoiceTest, ACheckBusRefusesAsTheStartUpDoes) {
    // The start-up learns of the missing device from this open error, the check from a look that
    // finds no entry; the two must end in the same words.
    files.openErrors["/dev/parport0"] = ENOENT;  // and no look finds it
    // Nothing reads from this FIFO, so a blocking open for writing would hang the test; the
    // refusal has to come before such an open.
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    const auto refusal = [this](BusPurpose purpose) {
        return raisedBy([&] {
            auto bus = buildBus([this](const char* name) { return env.count(name) ? env[name] : std::string(); },
                                system, Site::current(), purpose);
            // A parallel port is not opened by the build, so a missing or unmapped one shows only
            // here. Keeping both steps in one call lets a case be refused at either.
            bus->prepare(0x37A);
        });
    };
    std::string ioNames;
    for (const auto& name : ioChoiceNames()) ioNames += (ioNames.empty() ? "" : ", ") + name;
    struct Case {
        std::map<std::string, std::string> env;
        std::string detail;
    } cases[] = {
        {{{"LF_IO", "ppdve"}}, "LF_IO=ppdve is not known; use one of: " + ioNames},
        {{{"LF_IO", "ppdev"}}, "/dev/parport0 (port 378h) is missing: modprobe ppdev, or map the port in LF_PARPORT"},
        {{{"LF_IO", "ppdev"}, {"LF_PARPORT", "278:/dev/parport1"}},
         "No parallel port at 37Ah (LF_IO=ppdev): map it in LF_PARPORT"},
        {{{"LF_TONE", "wav:" + dir + "/no/tone.wav"}},
         "Cannot create the tone file " + dir + "/no/tone.wav (LF_TONE=wav:): No such file or directory"},
        {{{"LF_TONE", "wav:" + dir}}, "Cannot create the tone file " + dir + " (LF_TONE=wav:): Is a directory"},
        {{{"LF_TONE", "wav:" + dir + "/fifo"}},
         "The tone file " + dir + "/fifo (LF_TONE=wav:) is not a regular file: name a file"},
        {{{"LF_TRACE", dir + "/fifo"}},
         "The port trace " + dir + "/fifo is a FIFO or a socket, whose reader could hold up the keying: name a file"},
        {{{"LF_TRACE", dir + "/no/trace"}}, "Cannot open the port trace " + dir + "/no/trace: No such file or directory"},
    };
    for (const Case& c : cases) {
        env = c.env;
        // Both purposes run with the same variables, so a difference between the two results can
        // only come from the purpose.
        const auto started = refusal(BusPurpose::Keying);
        const auto checked = refusal(BusPurpose::Check);
        ASSERT_TRUE(started) << c.detail;
        ASSERT_TRUE(checked) << c.detail;
        EXPECT_EQ(started->detail(), c.detail);
        EXPECT_EQ(checked->detail(), c.detail);
        // The error code is compared as well, since two refusals could share their words and still
        // be handled differently.
        EXPECT_EQ(checked->error(), started->error()) << c.detail;
    }
}

// Faults in the middle of a port write, with the bus lock held: the crash
// handler's key-up and tone stop need that lock too.
class CrashingDevice : public PortDevice {
public:
    bool handles(std::uint16_t) const override { return true; }
    void write(std::uint16_t, std::uint8_t value, const Site&) override {
        // Only a value other than 0 faults, so the key-up written by the safety hook does not
        // raise a second signal.
        if (value != 0) ::raise(SIGSEGV);
    }
    std::uint8_t read(std::uint16_t) override { return 0; }
};

TEST(CrashDuringAPortWrite, EndsTheProcessInsteadOfHanging) {
    // In this style the child runs the test program anew up to this test instead of going on from
    // a fork, which matters when other threads may hold locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Either signal will do: the fault itself, or SIGKILL when the handler could not finish. A
    // normal exit is a failure, since the crash would then have gone unreported.
    const auto killedByFaultOrLastResort = [](int status) {
        return WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGKILL);
    };
    // The block runs in a child process, so neither the installed bus nor the signal reaches the
    // tests that follow.
    EXPECT_EXIT(
        {
            auto bus = std::make_unique<PortBus>();
            bus->addDevice(std::make_unique<CrashingDevice>());
            installPortBus(std::move(bus));
            runProgram("CRASH", [] {
                // The hook writes through the same installed bus, whose lock the faulting write
                // below still holds: a handler that simply waited for it would never return.
                setSafetyHook([] { portWrite(0x37A, 0x00); });
                portWrite(0x37A, 0x05);
            });
        },
        killedByFaultOrLastResort, "");
}

// The refusal names the table's choices, as the hardware guide's example
// quotes it.
TEST(ProcessBus, ReadsTheProcessEnvironment) {
    ::setenv("LF_IO", "ppdve", 1);
    // Without arguments buildBus reads the real environment, so the variable is set around this
    // one call and removed before any check can leave the test early.
    const auto error = raisedBy([] { ::lf::buildBus(); });
    ::unsetenv("LF_IO");
    ASSERT_TRUE(error);
    std::string names;
    for (const auto& name : ioChoiceNames()) names += (names.empty() ? "" : ", ") + name;
    EXPECT_EQ(error->detail(), "LF_IO=ppdve is not known; use one of: " + names);
    // The guide shows this refusal word for word with the list of names, so a new choice in the
    // table changes the guide as well.
    EXPECT_NE(test::hardwareGuide().find("    " + error->detail() + "\n"), std::string::npos) << "docs/hardware.md";
    // With the variable gone the default is back. The bus is a temporary, so only whether the cast
    // succeeded is used, not the pointer.
    EXPECT_TRUE(dynamic_cast<SimulatedPc*>(::lf::buildBus()->deviceFor(0x378)));
}

}  // namespace
}  // namespace lf::backend
