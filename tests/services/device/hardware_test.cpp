// On the real devices: run with ctest -L hardware on a machine that has them.
// Each test names what it needs; a transmitter should not be connected.
//   LF_PARPORT   the mapping to try (default 378:/dev/parport0)
//   LF_SERIAL    the serial mapping to try (default 378:/dev/ttyUSB0)
//   LF_GPIO      the GPIO line to try (no default: the test skips without it)
//   LF_AUDIO_DEVICE  the ALSA device (default "default")
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "services/device/choice/bus_choice.h"
#include "services/device/port_devices/gpio.h"
#include "services/device/port_devices/ioport.h"
#include "services/device/port_devices/ppdev.h"
#include "services/device/port_devices/serial.h"
#include "services/device/tone_outputs/alsa_sink.h"
#include "services/device/tone_outputs/audio_tone_output.h"
#include "services/device/realtime.h"

namespace lf::backend {
namespace {

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Needs /dev/parport0 (ppdev loaded, the user in group lp). A LED or a meter
// on pin 1 (STROBE) and pin 16 (INIT) shows the key going down and up.
TEST(Hardware, ParallelPortThroughPpdevKeysAndReleases) {
    PpdevBackend ports(parseParallelPortMap(variable("LF_PARPORT")), systemDeviceFiles());
    const std::uint16_t base = parseParallelPortMap(variable("LF_PARPORT")).front().base;
    ports.write(base, 0x84, Site::current());
    for (int i = 0; i < 5; ++i) {
        ports.write(base + 2, 0x05, Site::current());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ports.write(base + 2, 0x00, Site::current());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ports.shutdown();
}

// Needs /dev/ttyUSB0 (or LF_SERIAL) and group dialout. A LED with a series
// resistor from DTR (DB-9 pin 4) or RTS (pin 7) to ground (pin 5) blinks.
TEST(Hardware, SerialLinesKeyAndRelease) {
    const auto map = parseSerialLineMap(variable("LF_SERIAL"));
    SerialBackend lines(map, systemDeviceFiles());
    const std::uint16_t control = map.front().base + 2;
    for (int i = 0; i < 5; ++i) {
        lines.write(control, 0x05, Site::current());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        lines.write(control, 0x00, Site::current());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    lines.shutdown();
}

// Needs LF_GPIO naming a free line and group gpio. A LED with a series
// resistor from the line to ground blinks.
TEST(Hardware, GpioLineKeysAndReleases) {
    if (variable("LF_GPIO").empty()) GTEST_SKIP() << "set LF_GPIO to a free line, e.g. 378:gpiochip0:17";
    const auto map = parseGpioLineMap(variable("LF_GPIO"));
    GpioBackend line(map, systemDeviceFiles());
    const std::uint16_t control = map.front().base + 2;
    for (int i = 0; i < 5; ++i) {
        line.write(control, 0x05, Site::current());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        line.write(control, 0x00, Site::current());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    line.shutdown();
}

// Needs root or CAP_SYS_RAWIO and a parallel port at 378h.
TEST(Hardware, ParallelPortThroughPortOutputReadsBackTheData) {
    IoPortBackend ports({0x378}, systemPortIo());
    ports.write(0x378, 0x5A, Site::current());
    EXPECT_EQ(ports.read(0x378), 0x5A);
    ports.write(0x37A, 0x00, Site::current());
}

// Needs a sound card; plays the 1325.76 Hz reference for two seconds.
TEST(Hardware, SoundCardPlaysTheReference) {
#ifdef LF_HAVE_ALSA
    std::string whyNot;
    int error = 0;
    auto sink = openAlsaSink(variable("LF_AUDIO_DEVICE"), whyNot, error);
    ASSERT_TRUE(sink) << whyNot;
    AudioToneOutput output(std::move(sink));
    output.apply(0, {true, 900}, Site::current());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    output.apply(0, {false, 900}, Site::current());
    output.finish(0);
#else
    GTEST_SKIP() << "built without ALSA";
#endif
}

// Needs the PC speaker (root for the ports, or a virtual console and pcspkr).
TEST(Hardware, SpeakerSoundsThroughTheBus) {
    auto bus = buildBus([](const char* name) { return std::string(name) == "LF_TONE" ? "speaker" : variable(name); },
                        probeHostSystem());
    bus->write(0x43, 0xB6);
    bus->write(0x42, 0x84);
    bus->write(0x42, 0x03);
    bus->write(0x61, bus->read(0x61) | 0x03);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    bus->write(0x61, bus->read(0x61) & 0xFC);
    bus->shutdown();
}

TEST(Hardware, PreciseTimingIsGrantedHere) { EXPECT_EQ(checkPreciseTiming(), ""); }

}  // namespace
}  // namespace lf::backend
