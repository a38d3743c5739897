// The guardian: a small process the program forks at start-up that lifts the
// key and silences the tone on the ports in use when the program ends in a
// way no handler of its own sees (SIGKILL, the C library's own signals, a
// crash inside a handler). It holds only what those writes need: the port
// permissions inherited by the fork, the devices handed to it over a socket,
// the text trace. When the program ends in order it exits without writing.
#pragma once

#include <termios.h>

#include <cstdint>
#include <string>

#include "services/device/guarded_write.h"
#include "services/ground/run_time_error.h"

namespace lf {

namespace backend {
class Privileges;
}

/// Forks the guardian. Call on the thread that holds the port grants, before
/// the privileges go: the child gives them up itself. "" when it runs,
/// otherwise why not, for the start-up notice; the program runs on without.
std::string startGuardian(backend::Privileges& privileges);

bool guardianRunning() noexcept;

/// The guardian makes `write` at an out-of-order end; a later write to the
/// same address replaces it. The descriptor, if any, goes along.
void guardWrite(const GuardedWrite& write);
/// The text trace the guardian appends its writes to.
void guardTraceFile(int fd);

/// The terminal the guardian puts back (modes, then `bytes`) after it has
/// made the station quiet; the descriptor goes along.
void guardTerminal(int fd, const struct termios& modes, const std::string& bytes);

/// Before a byte goes to the control port `address`: the guardian learns
/// how to write the key-up byte there. The same pair again costs a lookup.
void guardKeyUp(std::uint16_t address, std::uint8_t keyUp, const Site& site = Site::current());

/// The orderly end is done (key up, tone off, ports shut): the guardian
/// exits without writing anything.
void releaseGuardian() noexcept;

/// Once, after the guardian has gone while the program runs: a line for the
/// screen. "" otherwise.
std::string takeGuardianWarning();

}  // namespace lf
