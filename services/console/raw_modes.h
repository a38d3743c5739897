// The terminal modes the program runs its terminal in.
#pragma once

#include <termios.h>

namespace lf {

/// Raw mode for the program's terminal: no echo, no line editing, no signal
/// keys (Ctrl-C arrives as byte 3), no flow control (Ctrl-S and Ctrl-Q
/// arrive), CR kept as CR, no output processing.
void makeRawModes(struct termios& modes);

/// Raw mode where no key is read (LF_UNATTENDED): the terminal's interrupt,
/// quit and suspend keys raise their signals again, and leave what is queued
/// for output alone (the input is discarded by the program itself).
void keepSignalKeys(struct termios& modes);

}  // namespace lf
