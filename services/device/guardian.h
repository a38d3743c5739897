// The guardian: a small process the program forks at start-up that lifts the
// key and silences the tone on the ports in use when the program ends in a
// way no handler of its own sees (SIGKILL, the C library's own signals, a
// crash inside a handler). It holds only what those writes need: the port
// permissions inherited by the fork, the devices handed to it over a socket,
// the text trace. When the program ends in order it exits without writing.
#pragma once

#include <sys/types.h>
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

/// True while a guardian keeps the station (or one that ended is about to
/// be replaced).
bool guardianRunning() noexcept;

/// For the signal watcher, on SIGCHLD: reaps the guardian if it has ended.
void noteChildEnded() noexcept;

/// At every termination check: a guardian that has ended is replaced by a
/// new one given everything the old one held (only on the thread that
/// started the first, whose port grants it inherits). A replacement that
/// ended within a second of its start, or a guardian that could not give up
/// its privileges, is not started again. Either way takeGuardianWarning then has its line.
void keepGuardian();

/// The guardian's process id, -1 when none runs (tests).
pid_t guardianProcess() noexcept;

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

/// Once after each end of the guardian while the program runs: a line for
/// the screen saying whether a new one took its place. "" otherwise.
std::string takeGuardianWarning();

}  // namespace lf
