/*
 * Writes a station's key-up byte to its control ports, or explains why a port was left alone, and
 * turns the speaker off. Each device function takes a KeyUpPlan, walks the station's control ports
 * in order, and appends its outcome to the plan's shared list of lines. A port that cannot be
 * handled gets its line and the loop goes on, so one bad port does not stop the rest. Port bytes
 * that were written also go to the plan's trace, if there is one. The two speaker functions work
 * apart from the control ports and add one line each.
 */
#include "services/device/choice/key_up.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "services/device/clock.h"
#include "services/device/port_address.h"
#include "services/device/port_devices/ioport.h"
#include "services/device/port_devices/ppdev.h"
#include "services/device/port_devices/serial.h"
#include "services/device/sim.h"
#include "services/device/tone_outputs/console_sound.h"
#include "services/device/tone_outputs/speaker_ports.h"

namespace lf::backend {

namespace {

// Two upper-case digits, high nibble first, then "h": 0x0C gives "0Ch".
std::string hexByte(std::uint8_t value) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string{digits[value >> 4], digits[value & 0xF]} + "h";
}

// Keeps only the bits that drive control pins, so the other bits of the key-up byte never reach
// the parallel-port driver.
std::uint8_t keyUpPins(const KeyUpStation& station) { return station.keyUp & port::kControlPinMask; }

// The trace pointer may be null, so port writes are traced through here; the time is counted from
// the start of this process.
void traced(KeyUpPlan& plan, std::uint16_t address, std::uint8_t value) {
    if (plan.trace) plan.trace->portWritten(programSeconds(), address, value);
}

// Call this only after the write went through: it both traces the byte and reports it as written.
void written(KeyUpPlan& plan, std::uint16_t address, std::uint8_t value, const std::string& where) {
    traced(plan, address, value);
    plan.said.push_back("Key up: " + hexByte(value) + " written to " + hexAddress(address) + " (" + where + ")");
}

// Takes a positive errno; the device calls return it negated, so callers flip the sign first.
bool isMissing(int error) { return error == ENOENT || error == ENXIO || error == ENODEV; }

// The base of the parallel port whose control register is `address`.
std::uint16_t baseOf(std::uint16_t address) { return static_cast<std::uint16_t>(address - port::kControlRegister); }

}  // namespace

// The first XOR finds the pins that key, the second the pins where `control` departs from key-up;
// any overlap means keying. With key-up 0 and key-down 5, and a mask that keeps bits 0 and 2, the
// keying pins are 5, and a control byte of 0Ch differs in bit 2, so the result is true. With
// key-down 1 only bit 0 keys, 0Ch leaves it clear, and the result is false. Equal key bytes have
// no keying pin and always give false.
bool wouldKey(std::uint8_t control, const KeyUpStation& station) {
    const std::uint8_t keying = (station.keyUp ^ station.keyDown) & port::kControlPinMask;
    return ((control ^ station.keyUp) & keying) != 0;
}

void simKeyUp(KeyUpPlan& plan) {
    SimulatedPc pc;
    for (const std::uint16_t address : plan.station.controlPorts) {
        pc.write(address, plan.station.keyUp, Site::current());
        written(plan, address, plan.station.keyUp, "simulated PC");
    }
}

void ppdevKeyUp(KeyUpPlan& plan) {
    const auto map = parseParallelPortMap(plan.environment("LF_PARPORT"));
    DeviceFiles& files = *plan.system.files;
    for (const std::uint16_t address : plan.station.controlPorts) {
        // The map is keyed by base address while the station lists control registers, hence
        // baseOf. If a base is listed twice, the first entry wins.
        const auto mapping = std::find_if(map.begin(), map.end(), [&](const ParallelPortMapping& m) {
            return m.base == baseOf(address);
        });
        if (mapping == map.end()) {
            plan.said.push_back(hexAddress(address) + ": no parallel port at " + hexAddress(baseOf(address)) +
                                " in LF_PARPORT; nothing lifted");
            continue;
        }
        const std::string device = mapping->device + " (port " + hexAddress(mapping->base) + ")";
        // The claim restores the driver's own control byte before ours can
        // follow: where that is a key-down on a keying pin, even for a moment,
        // the port is not claimed at all.
        if (wouldKey(kClaimControlByte, plan.station)) {
            plan.said.push_back(device + " left alone: claiming it writes " + hexByte(kClaimControlByte) +
                                " first, a key-down on a keying pin for key bytes " +
                                hexByte(plan.station.keyDown) + "/" + hexByte(plan.station.keyUp));
            continue;
        }
        // A negative result is the negated errno, not a descriptor.
        const int fd = files.open(mapping->device, O_RDWR);
        if (fd < 0) {
            plan.said.push_back(device + (isMissing(-fd) ? " is missing: nothing to lift"
                                                          : " cannot be opened: " + std::string(std::strerror(-fd))));
            continue;
        }
        DeviceFile file(files, fd);
        // ppdev accepts a control write only from a descriptor that holds the claim, so this must
        // come before PPWCONTROL.
        if (const int result = file.ioctl(PPCLAIM, nullptr); result < 0) {
            plan.said.push_back(device + " cannot be claimed: " + std::strerror(-result));
            continue;
        }
        std::uint8_t byte = keyUpPins(plan.station);
        // The result is kept and checked only after the release, so the port is given back even
        // when the write fails.
        const int result = file.ioctl(PPWCONTROL, &byte);
        (void)file.ioctl(PPRELEASE, nullptr);
        if (result < 0) {
            plan.said.push_back(device + ": cannot write " + hexAddress(address) + ": " + std::strerror(-result));
            continue;
        }
        written(plan, address, plan.station.keyUp, mapping->device);
    }
}

void ioportKeyUp(KeyUpPlan& plan) {
    // Granted exactly the allowed ports, as a start-up would be.
    IoPortBackend ports(parsePortAllowList(plan.environment("LF_IOPORTS")), *plan.system.ports);
    for (const std::uint16_t address : plan.station.controlPorts) {
        // Ports outside the allow-list are skipped before any write is tried.
        if (!ports.handles(address)) {
            plan.said.push_back(hexAddress(address) + ": not on the allow-list of LF_IOPORTS; nothing lifted");
            continue;
        }
        ports.write(address, plan.station.keyUp, Site::current());
        written(plan, address, plan.station.keyUp, "ioport");
    }
}

void serialKeyUp(KeyUpPlan& plan) {
    const auto lines = parseSerialLineMap(plan.environment("LF_SERIAL"));
    for (const std::uint16_t address : plan.station.controlPorts) {
        const auto mapping = std::find_if(lines.begin(), lines.end(), [&](const SerialLineMapping& m) {
            return m.base == baseOf(address);
        });
        if (mapping == lines.end()) {
            plan.said.push_back(hexAddress(address) + ": no serial line at " + hexAddress(baseOf(address)) +
                                " in LF_SERIAL; nothing lifted");
            continue;
        }
        // Opening a serial port raises DTR and RTS; the kernel dropped both
        // when the program's last copy closed (hang-up on close).
        std::string line = mapping->device + " (port " + hexAddress(mapping->base) +
                           ") left alone: its open would raise DTR and RTS; its last close dropped them";
        // Only the lines this mapping really uses count: a key-up bit for an unmapped DTR or RTS
        // adds no remark. Dropped lines read as 0, so a key-up byte with a used bit set disagrees
        // with them.
        const std::uint8_t used = (mapping->dtr ? kDtrControlBit : 0) | (mapping->rts ? kRtsControlBit : 0);
        if ((plan.station.keyUp & used) != 0) line += ", which is not key-up " + hexByte(plan.station.keyUp);
        plan.said.push_back(line);
    }
}

void simSpeakerOff(KeyUpPlan& plan) {
    SimulatedPc pc;
    // Reads the port first and clears just the speaker bits, so its other bits go back as they
    // were read.
    const auto off = static_cast<std::uint8_t>(pc.read(port::kSpeaker) & ~port::kSpeakerOn);
    pc.write(port::kSpeaker, off, Site::current());
    traced(plan, port::kSpeaker, off);
    plan.said.push_back("Speaker off: " + hexByte(off) + " written to " + hexAddress(port::kSpeaker) + " (simulated PC)");
}

// Tries the speaker's ports first and falls back to the console's sound only when they cannot be
// opened. Just one of the two is used, and both reasons are reported if neither opens.
void speakerOff(KeyUpPlan& plan) {
    int portError = 0;
    if (auto ports = SpeakerPorts::tryOpen(*plan.system.ports, portError)) {
        const auto off = static_cast<std::uint8_t>(ports->read(port::kSpeaker) & ~port::kSpeakerOn);
        ports->write(port::kSpeaker, off, Site::current());
        traced(plan, port::kSpeaker, off);
        plan.said.push_back("Speaker off: " + hexByte(off) + " written to " + hexAddress(port::kSpeaker));
        return;
    }
    std::string whyNot;
    if (auto console = openConsoleSound(*plan.system.files, plan.system.consoles, whyNot)) {
        // A KIOCSOUND argument of 0 stops the tone. No port byte is written here, so nothing goes
        // to the trace.
        const int result = plan.system.files->ioctlValue(console->guardianSilenceFd(), KIOCSOUND, 0);
        plan.said.push_back(result == 0 ? std::string("Speaker off (the console's sound)")
                                        : "Speaker: KIOCSOUND 0: " + std::string(std::strerror(-result)));
        return;
    }
    plan.said.push_back("Speaker left as it is: no port access (" + std::string(std::strerror(-portError)) +
                        ") and no console (" + whyNot + ")");
}

}  // namespace lf::backend
