/*
 * Checks how a port bus picks the device for an address, who sees a write, and which thread may
 * still make one. Devices are asked in the order they were added, and observers are told before
 * the device acts, so a refused or unroutable write still leaves a trace. portWrite and portRead
 * go through one bus per process, which installPortBus replaces; the later tests therefore reset
 * it or run in a child process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "services/device/ports.h"
#include "services/device/sim.h"
#include "tests/services/device/device_test_support.h"
#include "tests/support/run_time_error.h"
#include "tests/support/station.h"

namespace lf {
namespace {

using test::PortWrite;

/// Sees the writes of a bus built by the test (the station records those of
/// the process bus).
class WriteLog : public PortObserver {
public:
    // Only a reference is kept, so the log must outlive the bus that owns this observer; the tests
    // declare it before the bus.
    explicit WriteLog(std::vector<PortWrite>& log) : log_(log) {}
    // The first argument is dropped, so logs compare by address and value alone.
    void portWritten(double, std::uint16_t address, std::uint8_t value) override { log_.push_back({address, value}); }

private:
    std::vector<PortWrite>& log_;
};

class CountingDevice : public PortDevice {
public:
    // The counter belongs to the test, which can read it without a pointer to the device after the
    // bus has taken ownership.
    CountingDevice(std::uint16_t address, int& writes) : address_(address), writes_(writes) {}
    bool handles(std::uint16_t address) const override { return address == address_; }
    void write(std::uint16_t, std::uint8_t value, const Site&) override {
        ++writes_;
        last = value;
    }
    // A fixed value that the tests do not write, so a read that returns it can only have been
    // answered by this device.
    std::uint8_t read(std::uint16_t) override { return 0x5A; }
    void shutdown() noexcept override { ++shutdowns; }
    std::uint8_t last = 0;
    int shutdowns = 0;

private:
    std::uint16_t address_;
    int& writes_;
};

TEST(PortBus, FirstDeviceThatHandlesTheAddressGetsIt) {
    int lptWrites = 0;
    PortBus bus;
    auto lpt = std::make_unique<CountingDevice>(port::kLpt1, lptWrites);
    // Taken before the move: the bus owns the device from then on, and the pointer is good for as
    // long as the bus lives.
    CountingDevice* lptDevice = lpt.get();
    bus.addDevice(std::move(lpt));
    auto pc = std::make_unique<SimulatedPc>();
    SimulatedPc* sim = pc.get();
    bus.addDevice(std::move(pc));

    bus.write(port::kLpt1, 0x84);
    bus.write(port::kLpt2, 0x21);
    EXPECT_EQ(lptWrites, 1);
    EXPECT_EQ(lptDevice->last, 0x84);
    // The simulated PC would take this address too, but it was added second, so the byte 84h stops
    // at the first device.
    EXPECT_EQ(sim->lastWritten(port::kLpt1), 0x00);
    EXPECT_EQ(sim->lastWritten(port::kLpt2), 0x21);
    EXPECT_EQ(bus.read(port::kLpt1), 0x5A);
    EXPECT_EQ(bus.deviceFor(port::kLpt1), lptDevice);
    // An address the first device declines falls through to the simulated PC.
    EXPECT_EQ(bus.deviceFor(0x3F8), sim);

    bus.shutdown();
    EXPECT_EQ(lptDevice->shutdowns, 1);
}

TEST(PortBus, AddressWithoutDeviceIsDeviceUnavailable) {
    int writes = 0;
    std::vector<PortWrite> seen;
    PortBus bus;
    bus.addDevice(std::make_unique<CountingDevice>(port::kLpt1, writes));
    bus.addObserver(std::make_unique<WriteLog>(seen));
    const auto e = test::raisedBy([&] { bus.write(port::kLpt2, 0x01); });
    ASSERT_TRUE(e) << "no error";
    EXPECT_EQ(e->error(), RunTimeError::DeviceUnavailable);
    EXPECT_EQ(e->detail(), "No device handles port 0278h");
    // The trace still shows what the program tried.
    EXPECT_EQ(seen, (std::vector<PortWrite>{{port::kLpt2, 0x01}}));
    // Asking for the device gives null where writing raises an error.
    EXPECT_EQ(bus.deviceFor(port::kLpt2), nullptr);
}

TEST(PortBus, ObserversSeeAWriteBeforeTheDeviceRefusesIt) {
    std::vector<PortWrite> seen;
    PortBus bus;
    bus.addObserver(std::make_unique<WriteLog>(seen));
    // Here the device is added after the observer, the reverse of the test above; the order of
    // adding does not change who is told first.
    bus.addDevice(std::make_unique<test::RefusingDevice>(port::kLpt1 + 2));
    ASSERT_RUN_TIME_ERROR(bus.write(port::kLpt1 + 2, 0x05), RunTimeError::DeviceFault);
    EXPECT_EQ(seen, (std::vector<PortWrite>{{0x37A, 0x05}}));
}

TEST(PortBus, ProcessBusCanBeReplacedAndRebuilt) {
    {
        test::SimulatedStation station;
        portWrite(port::kLpt1, 0x7F);
        EXPECT_EQ(portRead(port::kLpt1), 0x7F);
        EXPECT_EQ(station.pc().lastWritten(port::kLpt1), 0x7F);
        EXPECT_EQ(station.writes, (std::vector<PortWrite>{{port::kLpt1, 0x7F}}));
    }
    // Installing null drops the current bus, so the next portRead or portWrite has to build one.
    installPortBus(nullptr);
    // After the reset the next use builds a fresh bus from the environment.
    unsetenv("LF_IO");
    unsetenv("LF_TONE");
    unsetenv("LF_TRACE");
    // The earlier bus held 7Fh at this address, so 00h shows that no state was carried over.
    EXPECT_EQ(portRead(port::kLpt1), 0x00);
    // Leaves no bus behind for the tests that follow in this process.
    installPortBus(nullptr);
}

// The watchdog's last moments: once it reserves the ports, a stuck program
// thread cannot key again behind its key-up. (In a child: the reservation is
// for the rest of the process.)
TEST(PortReservation, OnlyTheReservingThreadStillReachesThePorts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto bus = std::make_unique<PortBus>();
            auto pc = std::make_unique<SimulatedPc>();
            SimulatedPc* sim = pc.get();
            bus->addDevice(std::move(pc));
            installPortBus(std::move(bus));
            portWrite(0x37A, 0x05);
            std::thread watchdog([] {
                // The reservation goes to the calling thread, so it must be made inside the
                // watchdog thread and not before it starts.
                reservePortsForThisThread();
                portWrite(0x37A, 0x00);
            });
            watchdog.join();
            portWrite(0x37A, 0x05);  // the stuck thread tries to key again
            std::_Exit(sim->lastWritten(0x37A) == 0x00 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lf
