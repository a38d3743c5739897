/*
 * Routes port traffic to the first device that handles an address and shows each write to the
 * observers before the device gets it. The free functions work on one process-wide bus, built at
 * first use and guarded by gBusLock, while each bus guards its devices, observers and texts with
 * its own lock_. Functions here that need both locks take gBusLock first. The hooks, the purpose
 * and the thread reservation are atomics outside both locks.
 */
#include "services/device/ports.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <utility>

#include "services/device/clock.h"

namespace lf {

namespace {

std::mutex gBusLock;
std::atomic<BusPurpose> gBusPurpose{BusPurpose::Keying};
// Set once any bus has dropped a failing trace, so the wait checks look
// under the lock only then.
std::atomic<bool> gTraceFailed{false};
std::unique_ptr<PortBus> gBus;

// Four hex digits with leading zeros: 0x37C gives "No device handles port 037Ch".
std::string noDeviceText(std::uint16_t address) {
    char text[40];
    std::snprintf(text, sizeof text, "No device handles port %04Xh", address);
    return text;
}

}  // namespace

void PortBus::addDevice(std::unique_ptr<PortDevice> device) {
    std::lock_guard guard(lock_);
    devices_.push_back(std::move(device));
}

void PortBus::addObserver(std::unique_ptr<PortObserver> observer) {
    std::lock_guard guard(lock_);
    observers_.push_back(std::move(observer));
}

// The caller must hold lock_, which is not recursive, so locked methods use this and not
// deviceFor. If two devices handle one address, the one added first gets it.
PortDevice* PortBus::deviceForLocked(std::uint16_t address) const {
    for (const auto& device : devices_) {
        if (device->handles(address)) return device.get();
    }
    return nullptr;
}

// The bus keeps ownership of the device; null means that no device handles the address.
PortDevice* PortBus::deviceFor(std::uint16_t address) const {
    std::lock_guard guard(lock_);
    return deviceForLocked(address);
}

void PortBus::setNotice(std::string notice) {
    std::lock_guard guard(lock_);
    notice_ = std::move(notice);
}

std::string PortBus::notice() const {
    std::lock_guard guard(lock_);
    return notice_;
}

void PortBus::setChoices(std::string io, std::string tone) {
    std::lock_guard guard(lock_);
    ioChoice_ = std::move(io);
    toneChoice_ = std::move(tone);
}

// Each half is the choice followed by what its devices say of themselves. With 378h and 37Ah on
// one ppdev device, the keying half reads "ppdev /dev/parport0 (port 378h)", naming the device
// once.
std::string PortBus::hardwareLine(const std::vector<std::uint16_t>& used) const {
    std::lock_guard guard(lock_);
    const auto named = [this](const std::string& choice, const std::vector<std::uint16_t>& ports) {
        std::string text = choice;
        std::vector<const PortDevice*> seen;
        for (const std::uint16_t address : ports) {
            const PortDevice* device = deviceForLocked(address);
            if (device == nullptr || std::find(seen.begin(), seen.end(), device) != seen.end()) continue;
            seen.push_back(device);
            // The device gets the whole list, not just this address, so one call covers all its
            // ports.
            if (const std::string what = device->describe(ports); !what.empty()) text += " " + what;
        }
        return text;
    };
    return "Keying: " + named(ioChoice_, used) + "; tone: " +
           named(toneChoice_, {port::kTimer2, port::kTimerControl, port::kSpeaker});
}

void PortBus::setPurpose(BusPurpose purpose) {
    std::lock_guard guard(lock_);
    purpose_ = purpose;
}

namespace {

[[noreturn]] void refuseCheckWrite(std::uint16_t address, const Site& site) {
    char text[64];
    std::snprintf(text, sizeof text, "A check writes no port (%04Xh)", address);
    raiseError(RunTimeError::IllegalFunctionCall, text, site);
}

}  // namespace

void PortBus::write(std::uint16_t address, std::uint8_t value, const Site& site) {
    std::lock_guard guard(lock_);
    // Comes before the observers, so a write refused in a check leaves no trace entry.
    if (purpose_ == BusPurpose::Check) refuseCheckWrite(address, site);
    // The trace shows what the program asked for, even a write the device
    // refuses. A trace that cannot be written is dropped; it never holds a
    // byte back from the device, nor the station off the air.
    if (!observers_.empty()) {
        // Read once, so all observers record the same time for this write.
        const double seconds = programSeconds();
        for (auto observer = observers_.begin(); observer != observers_.end();) {
            try {
                (*observer)->portWritten(seconds, address, value);
                // Advances only after success; on failure erase already returns the next observer,
                // and a second step would skip one.
                ++observer;
            } catch (const ProgramError& e) {
                dropTraceLocked(e);
                observer = observers_.erase(observer);
            }
        }
    }
    PortDevice* device = deviceForLocked(address);
    if (device == nullptr) raiseError(RunTimeError::DeviceUnavailable, noDeviceText(address), site);
    // Runs with lock_ held, so writes from several threads reach the devices one at a time, in the
    // order they were traced.
    device->write(address, value, site);
}

// Only the first failure is kept; later ones still lose their observer, but leave the texts alone.
// The caller holds lock_ and does the erasing.
void PortBus::dropTraceLocked(const ProgramError& failure) {
    if (!traceWarning_.empty()) return;
    traceWarning_ = std::string("Port trace stopped (") + errorMessage(failure.error()) + "); keying goes on";
    traceFailureDetail_ = failure.detail();
    // Relaxed order is enough because the flag is only a hint: the text itself is read under the
    // locks.
    gTraceFailed.store(true, std::memory_order_relaxed);
}

void PortBus::reopenTraces() {
    std::lock_guard guard(lock_);
    for (auto observer = observers_.begin(); observer != observers_.end();) {
        try {
            (*observer)->reopen();
            ++observer;
        } catch (const ProgramError& e) {
            dropTraceLocked(e);
            observer = observers_.erase(observer);
        }
    }
}

std::string PortBus::traceWarning() const {
    std::lock_guard guard(lock_);
    return traceWarning_;
}

std::string PortBus::traceFailureDetail() const {
    std::lock_guard guard(lock_);
    return traceFailureDetail_;
}

// Neither traced nor refused in a check, unlike a write.
std::uint8_t PortBus::read(std::uint16_t address) {
    std::lock_guard guard(lock_);
    PortDevice* device = deviceForLocked(address);
    if (device == nullptr) raiseError(RunTimeError::DeviceUnavailable, noDeviceText(address));
    return device->read(address);
}

// Allowed in a check too, since this is where a port device can make its look instead of an open.
void PortBus::prepare(std::uint16_t address, const Site& site) {
    std::lock_guard guard(lock_);
    PortDevice* device = deviceForLocked(address);
    if (device == nullptr) raiseError(RunTimeError::DeviceUnavailable, noDeviceText(address), site);
    device->prepare(address, site);
}

// Describes a write for the guardian to make later, so no observer sees it here, yet the device
// may be opened for it.
GuardedWrite PortBus::guardedWrite(std::uint16_t address, std::uint8_t value, const Site& site) {
    std::lock_guard guard(lock_);
    if (purpose_ == BusPurpose::Check) refuseCheckWrite(address, site);
    PortDevice* device = deviceForLocked(address);
    if (device == nullptr) raiseError(RunTimeError::DeviceUnavailable, noDeviceText(address), site);
    return device->guardedWrite(address, value, site);
}

// Devices go first, so the hardware is let go before any trace is flushed. An exception from
// either loop would end the process, as the function is noexcept.
void PortBus::shutdown() noexcept {
    std::lock_guard guard(lock_);
    for (const auto& device : devices_) device->shutdown();
    for (const auto& observer : observers_) observer->flush();
}

// Only stores the value: a bus that already exists checks its own purpose_, which setPurpose
// changes.
void setPortBusPurpose(BusPurpose purpose) { gBusPurpose.store(purpose); }
BusPurpose portBusPurpose() { return gBusPurpose.load(); }

// The reference is used after gBusLock is released, and holds only until installPortBus replaces
// the bus.
PortBus& portBus() {
    std::lock_guard guard(gBusLock);
    if (!gBus) {
        try {
            // Runs with gBusLock held, so nothing in it may call portBus or another function that
            // takes that lock. If it throws, later calls find the empty bus and do not build
            // again.
            gBus = buildBus();
        } catch (...) {
            // The program is ending with the report of the refused choice; its
            // exit sequence still talks to a bus, one that reaches nothing.
            gBus = std::make_unique<PortBus>();
            throw;
        }
    }
    return *gBus;
}

// Gives the warning once per process, then empty text. Before any trace has failed it returns
// without taking a lock.
std::string takeNewTraceWarning() {
    if (!gTraceFailed.load(std::memory_order_relaxed)) return {};
    static bool shown = false;
    std::lock_guard guard(gBusLock);
    if (shown || !gBus) return {};
    std::string warning = gBus->traceWarning();
    // Stays false when the present bus has no warning, as after a replacement, so a later failure
    // can still be shown.
    shown = !warning.empty();
    return warning;
}

void reopenPortTraces() {
    std::lock_guard guard(gBusLock);
    if (gBus) gBus->reopenTraces();
}

// Can be called repeatedly, whether or not takeNewTraceWarning has shown the warning, and never
// builds a bus.
std::string traceFailureReport() {
    std::lock_guard guard(gBusLock);
    if (!gBus) return {};
    const std::string warning = gBus->traceWarning();
    if (warning.empty()) return {};
    const std::string detail = gBus->traceFailureDetail();
    return detail.empty() ? warning : warning + "\r\n" + detail;
}

namespace {
std::atomic<void (*)()> gPrivilegesDroppedHook{nullptr};
}  // namespace

void setPrivilegesDroppedHook(void (*hook)()) { gPrivilegesDroppedHook.store(hook); }

void runPrivilegesDroppedHook() {
    if (auto* hook = gPrivilegesDroppedHook.load()) hook();
}

namespace {
std::atomic<DeviceWait> gDeviceWait{nullptr};
}  // namespace

void setDeviceWaitHook(DeviceWait wait) { gDeviceWait.store(wait); }

// The hook is loaded once, so a change between the test and the call cannot lead to a null call.
// With a hook set, calling open is left to it.
void openWaitingForDevice(const std::function<void()>& open) {
    if (const DeviceWait wait = gDeviceWait.load()) wait(open);
    else open();
}

// Passing null leaves no bus, and the next portBus call builds a new one.
void installPortBus(std::unique_ptr<PortBus> bus) {
    std::unique_ptr<PortBus> old;
    {
        std::lock_guard guard(gBusLock);
        old = std::exchange(gBus, std::move(bus));
    }
    // The old bus closes its devices and trace files outside the lock.
}

namespace {
std::atomic<bool> gPortsReserved{false};
std::atomic<std::thread::id> gPortsOwner{};
}  // namespace

// The owner is stored before the flag, so a thread that sees the flag also sees which thread to
// compare with.
void reservePortsForThisThread() noexcept {
    gPortsOwner.store(std::this_thread::get_id());
    gPortsReserved.store(true);
}

void portWrite(std::uint16_t address, std::uint8_t value, const Site& site) {
    // Other threads' writes vanish silently, before the trace and without building a bus. Reads
    // and preparations are not held back.
    if (gPortsReserved.load() && gPortsOwner.load() != std::this_thread::get_id()) return;
    portBus().write(address, value, site);
}

std::uint8_t portRead(std::uint16_t address) { return portBus().read(address); }

void portPrepare(std::uint16_t address, const Site& site) { portBus().prepare(address, site); }
std::string portNotice() { return portBus().notice(); }
std::string portHardware(const std::vector<std::uint16_t>& used) { return portBus().hardwareLine(used); }

}  // namespace lf
