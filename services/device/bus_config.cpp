// Builds the process's port bus from the environment, once, at start-up.
//
//   LF_IO     sim (default)
//   LF_TONE   sim (default)
//   LF_TRACE  PATH: every port write is logged to PATH
//
// An unknown value stops the program: running a transmitter on the simulated
// machine because a variable was mistyped would look like success.
#include <cstdlib>
#include <string>

#include "services/device/ports.h"
#include "services/device/sim.h"

namespace lf {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

[[noreturn]] void badChoice(const char* variable, const std::string& value, const char* accepted) {
    raiseError(RunTimeError::DeviceUnavailable,
               std::string(variable) + "=" + value + " is not known; use one of: " + accepted);
}

}  // namespace

std::unique_ptr<PortBus> configureBus() {
    auto bus = std::make_unique<PortBus>();

    const std::string io = environment("LF_IO");
    if (!io.empty() && io != "sim") badChoice("LF_IO", io, "sim");

    const std::string tone = environment("LF_TONE");
    if (!tone.empty() && tone != "sim") badChoice("LF_TONE", tone, "sim");

    bus->addDevice(std::make_unique<SimulatedPc>());

    const std::string trace = environment("LF_TRACE");
    if (!trace.empty()) bus->addObserver(makeTextTrace(trace));
    return bus;
}

}  // namespace lf
