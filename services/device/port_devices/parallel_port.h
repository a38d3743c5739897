// What every port device standing in for a parallel port shares: the map of
// port bases to the devices behind them, the registers answered as last
// written, the refusal of an address it does not map, the advice when a
// device does not open, and the one lock. A backend supplies how a device is
// opened, how a register write drives it, and how it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/device/ports.h"
#include "services/device/system/syscalls.h"

namespace lf::backend {

/// A port base as the programs address it, and the device that serves it. A
/// backend whose ports carry settings of their own (the lines to drive)
/// derives its mapping from this one, and gets it back whole at open
/// (MappedPortDevice).
struct PortMapping {
    std::uint16_t base = 0;
    std::string device;
};

/// Reads a map variable's "BASE:DEVICE,BASE:DEVICE" text: `take(base,
/// device)` is called for each entry in order. An entry whose base is
/// malformed or a system port, whose device is empty, or that `take`
/// refuses (returns false) raises "Device unavailable" with `variable entry
/// "..." is not FORMAT`.
void parsePortMap(const std::string& text, const char* variable, const char* format, const Site& site,
                  const std::function<bool(std::uint16_t base, const std::string& device)>& take);

/// The entries of a map variable as a backend's `Mapping`s: each gets its
/// base, then `fill(mapping, rest)` sets the device and the port's settings
/// from the text after "BASE:"; an entry it refuses (false), or that leaves
/// the device empty, is refused as parsePortMap does.
template <class Mapping>
std::vector<Mapping> parseMappings(const std::string& text, const char* variable, const char* format, const Site& site,
                                   const std::function<bool(Mapping& mapping, std::string rest)>& fill) {
    std::vector<Mapping> map;
    parsePortMap(text, variable, format, site, [&](std::uint16_t base, const std::string& rest) {
        Mapping mapping;
        mapping.base = base;
        if (!fill(mapping, rest) || mapping.device.empty()) return false;
        map.push_back(std::move(mapping));
        return true;
    });
    return map;
}

/// Cuts a last ":FIELD" off `text` (both trimmed) and returns FIELD in lower
/// case; nothing when `text` has no colon. Device names may hold colons
/// themselves (/dev/serial/by-path/...): a parser takes only the fields it
/// knows, from the end.
std::optional<std::string> cutLastField(std::string& text);

/// What a backend tells the operator when one of its devices fails to open.
struct OpenAdvice {
    std::string missing;  // "... is missing: " what to do
    std::string group;    // the group whose members may open the device
    std::string busy;     // "... is busy: " who holds it
};

/// The run-time error for errno `error` met at `step` ("open", an ioctl's
/// name) on the device of `port`: missing, no access, busy, or the system's
/// text.
[[noreturn]] void raiseOpenFailure(const PortMapping& port, int error, const char* step, const OpenAdvice& advice,
                                   const Site& site);

/// "DEVICE (port 378h)", as the messages name a mapped device.
std::string portDeviceName(const PortMapping& port);

/// A check's look at the device of `port` instead of its open: a missing
/// device, one the real user may not open, one `usable` finds of the wrong
/// kind (it raises the line the backend's open or first ioctl would give),
/// and one another process holds ("held by a running beacon (process
/// 1234)") are refused as the start-up would refuse them, in that order.
void lookAtDevice(DeviceFiles& files, const PortMapping& port, const OpenAdvice& advice,
                  const std::function<void(const DeviceLook&)>& usable, const Site& site);

/// Takes every address outside the system ports: the data and control
/// registers of the mapped ports reach the backend, the status register
/// and any unmapped address are refused, so a mistyped address stops the
/// program instead of being lost. Reads answer the data and control bytes
/// last written (the programs read back only 21h and 61h).
class ParallelPortDevice : public PortDevice {
public:
    /// What a backend holds open for one port. Destroying it releases the
    /// device and leaves its lines as the backend must; it must not throw.
    class Connection {
    public:
        virtual ~Connection() = default;
        /// `value` for the register `offset` (data or control, the control
        /// bits already cut to the four pins) written at `address`.
        virtual void drive(std::uint16_t offset, std::uint16_t address, std::uint8_t value, const Site& site) = 0;
        /// How the guardian, a forked process with a copy of this device's
        /// descriptor, drives `write.deviceByte` onto the register `offset`:
        /// fills in its way and descriptor. Left alone, the byte is traced only.
        virtual void guard(std::uint16_t offset, GuardedWrite& write) const { (void)offset, (void)write; }
    };

    /// When the devices open: at a port's preparation or first write, or all
    /// at start-up (then a write after shutdown reaches nothing).
    enum class Opening { AtFirstUse, AtStart };

    /// How the refusal of an unmapped address names the backend: "No
    /// `port` at 37Ch (LF_IO=`choice`): map it in `variable`".
    struct Naming {
        const char* port;
        const char* choice;
        const char* variable;
    };

    bool handles(std::uint16_t address) const override;
    void write(std::uint16_t address, std::uint8_t value, const Site& site) override;
    std::uint8_t read(std::uint16_t address) override;
    void prepare(std::uint16_t address, const Site& site) override;
    /// Opens the device as a first write would; one closed at the end
    /// stays closed, its byte traced only.
    GuardedWrite guardedWrite(std::uint16_t address, std::uint8_t value, const Site& site) override;
    /// Releases every open device; the lines stay as the backend's release
    /// leaves them.
    void shutdown() noexcept override;
    /// The mapped ports of `used`, as portDeviceName names them.
    std::string describe(const std::vector<std::uint16_t>& used) const override;

protected:
    /// For BusPurpose::Check, every open is a look instead (lookAt below),
    /// made where the open would be, and nothing reaches a device.
    ParallelPortDevice(std::vector<std::shared_ptr<const PortMapping>> ports, Opening opening, Naming naming,
                       BusPurpose purpose = BusPurpose::Keying);

    /// For Opening::AtStart backends, from their constructor.
    void openAll(const Site& site);

private:
    /// Opens the device of `port`, one of the mappings given at construction.
    virtual std::unique_ptr<Connection> connect(const PortMapping& port, const Site& site) = 0;
    /// What a check does instead of connect.
    virtual void lookAt(const PortMapping& port, const Site& site) = 0;

    struct Port {
        std::shared_ptr<const PortMapping> mapping;
        std::unique_ptr<Connection> connection;
        std::uint8_t data = 0;
        std::uint8_t control = 0;
        bool looked = false;  // a check's look was made
    };

    Port* portOf(std::uint16_t address);
    const Port* portOf(std::uint16_t address) const;
    Port& mappedPort(std::uint16_t address, const Site& site);
    void openPort(Port& port, const Site& site);

    Opening opening_;
    Naming naming_;
    BusPurpose purpose_;
    mutable std::mutex lock_;
    std::vector<Port> ports_;
};

/// The base of a backend: `Mapping` is PortMapping or derived from it with
/// the settings of one port, which open() is given with its port.
template <class Mapping>
class MappedPortDevice : public ParallelPortDevice {
protected:
    MappedPortDevice(std::vector<Mapping> ports, Opening opening, Naming naming,
                     BusPurpose purpose = BusPurpose::Keying)
        : ParallelPortDevice(shared(std::move(ports)), opening, naming, purpose) {}

    /// Opens the device of `port` and brings its lines key-up.
    virtual std::unique_ptr<Connection> open(const Mapping& port, const Site& site) = 0;
    /// What a check does instead of open: refuses, with the line the open
    /// would give, what it can tell without opening (lookAtDevice, the
    /// device's kind). Opens nothing that can move a line.
    virtual void look(const Mapping& port, const Site& site) = 0;

private:
    static std::vector<std::shared_ptr<const PortMapping>> shared(std::vector<Mapping> ports) {
        std::vector<std::shared_ptr<const PortMapping>> all;
        for (auto& port : ports) all.push_back(std::make_shared<const Mapping>(std::move(port)));
        return all;
    }
    std::unique_ptr<Connection> connect(const PortMapping& port, const Site& site) final {
        // The base holds only the mappings made above.
        return open(static_cast<const Mapping&>(port), site);
    }
    void lookAt(const PortMapping& port, const Site& site) final { look(static_cast<const Mapping&>(port), site); }
};

}  // namespace lf::backend
