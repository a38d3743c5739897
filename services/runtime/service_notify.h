// Telling a service manager how the program is doing (the sd_notify datagram
// protocol: NAME=VALUE lines sent to the socket named by NOTIFY_SOCKET).
#pragma once

#include <string>

namespace lf {

/// Sends `message` ("READY=1\nSTATUS=...") when the program runs under a
/// service manager that asked for it; otherwise does nothing. It never
/// waits, and a failure to send is not an error of the program: the station
/// stays on the air.
void notifyServiceManager(const std::string& message) noexcept;

/// "RELOADING=1" with the system's monotonic time in microseconds, which a
/// service manager uses to match the reload to its request; READY=1 ends it.
void notifyReloading() noexcept;

}  // namespace lf
