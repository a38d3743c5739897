// Port output. Every byte the programs send to hardware goes through
// portWrite, which traces it and routes it to the device that owns the
// address: the parallel ports, timer channel 2 and the speaker port can be
// taken over by real backends, while channel 0 and the interrupt controller
// always stay in the simulated PC (on Linux they belong to the kernel).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/device/guarded_write.h"
#include "services/ground/run_time_error.h"

namespace lf {

namespace port {
constexpr std::uint16_t kPicCommand = 0x20;   // 8259 command: EOI
constexpr std::uint16_t kPicMask = 0x21;      // 8259 interrupt mask
constexpr std::uint16_t kTimer0 = 0x40;       // 8253 channel 0 count
constexpr std::uint16_t kTimer2 = 0x42;       // 8253 channel 2 count
constexpr std::uint16_t kTimerControl = 0x43; // 8253 control word
constexpr std::uint16_t kSpeaker = 0x61;      // speaker control: gate, data
// Port 61h's bits that are the tone's; the others guard NMI sources.
constexpr std::uint8_t kSpeakerGate = 0x01;   // bit 0: timer 2 gate
constexpr std::uint8_t kSpeakerData = 0x02;   // bit 1: speaker data enable
constexpr std::uint8_t kSpeakerOn = kSpeakerGate | kSpeakerData;
constexpr std::uint16_t kLpt1 = 0x378;
constexpr std::uint16_t kLpt2 = 0x278;
// A parallel port's registers from its base: data, status, control.
constexpr std::uint16_t kDataRegister = 0;
constexpr std::uint16_t kStatusRegister = 1;
constexpr std::uint16_t kControlRegister = 2;
constexpr std::uint16_t kParallelPortSpan = 3;
constexpr std::uint16_t kLptControlOffset = kControlRegister;
constexpr std::uint16_t kLpt1Data = kLpt1;                       // 888
constexpr std::uint16_t kLpt1Control = kLpt1 + kLptControlOffset;  // 890
constexpr std::uint16_t kLpt2Data = kLpt2;                       // 632
constexpr std::uint16_t kLpt2Control = kLpt2 + kLptControlOffset;  // 634
/// The four control bits that reach the connector (STROBE, AUTOFD, INIT,
/// SELECT IN); bit 5 would turn the data lines to input, bit 4 enables the
/// port's interrupt: neither is ours to set.
constexpr std::uint8_t kControlPinMask = 0x0F;

/// Timer channel 2's count and control word and the speaker port: what a
/// tone output takes.
constexpr bool isSpeakerPort(std::uint16_t address) {
    return address == kTimer2 || address == kTimerControl || address == kSpeaker;
}

/// Ports the simulated PC keeps on real hardware too: the interrupt
/// controller and timer channel 0 belong to the kernel; 42h, 43h and 61h go
/// to the tone output when there is one.
constexpr bool isSystemPort(std::uint16_t address) {
    return address == kPicCommand || address == kPicMask || (address >= kTimer0 && address <= kTimerControl) ||
           address == kSpeaker;
}
}  // namespace port

/// What a bus is built for: the keying, or a check of the station that only
/// looks at its devices: it opens nothing that can move a line (a serial
/// port's open raises DTR and RTS, a ppdev claim writes the control
/// register), creates no file, and refuses every port write.
enum class BusPurpose { Keying, Check };

/// One device on the bus. A device claims the addresses it handles; reads are
/// needed only for the read-modify-write of ports 21h and 61h.
class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual bool handles(std::uint16_t address) const = 0;
    /// Throws ProgramError (through raiseError) when the hardware refuses.
    virtual void write(std::uint16_t address, std::uint8_t value, const Site& site) = 0;
    virtual std::uint8_t read(std::uint16_t address) = 0;
    /// Makes ready what a later write to `address` needs (opens its device),
    /// so a missing or busy device is reported before anything is keyed.
    /// Throws like write; writes nothing.
    virtual void prepare(std::uint16_t address, const Site& site) { (void)address, (void)site; }
    /// Called at every program end, after the tone has stopped: leave the
    /// hardware safe (release claimed ports). Must not throw.
    virtual void shutdown() noexcept {}
    /// How the guardian writes `value` to `address` should the program end
    /// out of order (opens the device like prepare). A device with nothing
    /// that outlives the process leaves it to the trace.
    virtual GuardedWrite guardedWrite(std::uint16_t address, std::uint8_t value, const Site& site) {
        (void)site;
        return {GuardedWrite::Way::TraceOnly, address, value, value};
    }
    /// What serves the ports `used` of this device, for the line that names
    /// the hardware in use: "/dev/parport0 (port 378h)"; "" adds nothing to
    /// the name of the choice.
    virtual std::string describe(const std::vector<std::uint16_t>& used) const {
        (void)used;
        return {};
    }
};

/// Receives every port write in order (the trace writers).
class PortObserver {
public:
    virtual ~PortObserver() = default;
    virtual void portWritten(double seconds, std::uint16_t address, std::uint8_t value) = 0;
    virtual void flush() noexcept {}
    /// Opens its file again by name, as a log rotation asks (SIGUSR1): later
    /// writes go to the file now at the path, the old one is closed. May
    /// raise; the bus then drops the trace as for a failed write.
    virtual void reopen() {}
    /// The text trace's file, which the guardian appends its writes to; -1: none.
    virtual int guardianTraceFd() const { return -1; }
};

class PortBus {
public:
    /// Devices are asked in the order added; the first that handles an
    /// address gets it. An address no device handles is refused with
    /// "Device unavailable" unless a catch-all device (the simulated PC)
    /// was added last.
    void addDevice(std::unique_ptr<PortDevice> device);
    void addObserver(std::unique_ptr<PortObserver> observer);
    void write(std::uint16_t address, std::uint8_t value, const Site& site = Site::current());
    std::uint8_t read(std::uint16_t address);
    void prepare(std::uint16_t address, const Site& site = Site::current());
    void shutdown() noexcept;
    /// The guarded form of a write to `address` (PortDevice::guardedWrite).
    GuardedWrite guardedWrite(std::uint16_t address, std::uint8_t value, const Site& site = Site::current());
    /// The device that handles `address`, or nullptr.
    PortDevice* deviceFor(std::uint16_t address) const;
    /// A trace is a diagnostic: one that fails (a full disk, a file system
    /// gone) is dropped and the writes go on. The first failure as a short
    /// warning line and as its full detail; empty while none failed.
    std::string traceWarning() const;
    std::string traceFailureDetail() const;
    /// Every trace opens its file again (PortObserver::reopen).
    void reopenTraces();
    /// One line the programs print under their banner: what the chosen
    /// devices cannot do. Empty when there is nothing to say.
    void setNotice(std::string notice);
    std::string notice() const;
    /// The LF_IO and LF_TONE values the bus was built for, as users write
    /// them ("ppdev", "wav:/tmp/tone.wav").
    void setChoices(std::string io, std::string tone);
    /// "Keying: ppdev /dev/parport0 (port 378h); tone: speaker (ports 42h,
    /// 43h, 61h)": the choices and what serves the keying and ratio ports
    /// `used` and the tone.
    std::string hardwareLine(const std::vector<std::uint16_t>& used) const;
    /// A Check bus refuses every write and guarded write (a fault of the
    /// program, should one be tried); preparing a port looks at its device.
    void setPurpose(BusPurpose purpose);

private:
    PortDevice* deviceForLocked(std::uint16_t address) const;
    void dropTraceLocked(const ProgramError& failure);

    // The tone driver's thread and the program both write; one write (all
    // observers, then the device) is never interleaved with another.
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<PortDevice>> devices_;
    std::vector<std::unique_ptr<PortObserver>> observers_;
    std::string traceWarning_;
    std::string traceFailureDetail_;
    std::string notice_;
    BusPurpose purpose_ = BusPurpose::Keying;
    std::string ioChoice_ = "sim";
    std::string toneChoice_ = "sim";
};

/// Run by the bus builder once the privileges are given up and before it
/// opens any file the environment names (the runtime starts its signal
/// watcher there). Null: nothing.
void setPrivilegesDroppedHook(void (*hook)());
void runPrivilegesDroppedHook();

/// How the bus builder opens the devices it opens at start-up: through the
/// runtime's wait for a device that is not there yet, when one is set
/// (null: `open` runs once and its failure ends the start-up).
using DeviceWait = void (*)(const std::function<void()>& open);
void setDeviceWaitHook(DeviceWait wait);
void openWaitingForDevice(const std::function<void()>& open);

/// What the process's bus is built for; before its first use. Keying unless set.
void setPortBusPurpose(BusPurpose purpose);
BusPurpose portBusPurpose();

/// The process's bus, built on first use from LF_IO, LF_TONE and LF_TRACE
/// (buildBus); tests install their own.
PortBus& portBus();
void installPortBus(std::unique_ptr<PortBus> bus);
/// Builds the bus from the environment. Unknown or failing choices are
/// reported as ProgramError with a detail line saying what to do.
std::unique_ptr<PortBus> buildBus();

/// The process bus's trace warning the first time it is asked after the
/// failure (for the screen), "" otherwise; does not build the bus.
std::string takeNewTraceWarning();
/// The process bus's traces open their files again; nothing when the bus is
/// not built yet.
void reopenPortTraces();
/// The process bus's trace failure, warning and detail lines, for the
/// report at the end; "" when none.
std::string traceFailureReport();

/// For the last moments of a program that must be ended from another thread:
/// from now on only the calling thread's port writes go out, so a stuck
/// program thread cannot key the transmitter again after the key-up.
void reservePortsForThisThread() noexcept;

/// The bus's start-up notice (PortBus::notice).
std::string portNotice();
/// The process bus's PortBus::hardwareLine.
std::string portHardware(const std::vector<std::uint16_t>& used);

/// A single byte output; nothing is read back and no range is enforced.
void portWrite(std::uint16_t address, std::uint8_t value, const Site& site = Site::current());
std::uint8_t portRead(std::uint16_t address);
/// Opens the device behind `address` now rather than at its first write.
void portPrepare(std::uint16_t address, const Site& site = Site::current());

}  // namespace lf
