// The console: the process's screen connected to the host terminal, or to
// plain standard output when there is none.
#pragma once

#include <termios.h>

#include <string>

namespace lf {

/// Connects the screen to the host terminal (or to plain standard output when
/// there is none) and sets the terminal up; safe to call more than once.
void attachTerminalRenderer();
/// The screen's text goes to standard output in whole lines, as without a
/// terminal, even when there is one: for runs that report in lines (a check)
/// rather than show the screen. Before attachTerminalRenderer.
void usePlainOutput();
/// The host terminal's file descriptor, also the read side for keys; -1 when
/// the program has no terminal (then the screen goes to standard output).
int terminalFd();
/// True when `fd` is a terminal whose foreground job is not this program's.
bool terminalInBackground(int fd);
/// Draws the screen again if the terminal was resized since the last change;
/// called while the program waits for keys, so a resize shows at once.
void refreshTerminal();
/// Without a terminal, output is held until its line ends; this writes the
/// line being filled (a prompt before a wait for keys, the end of a run).
void flushPendingOutput();
/// Where no key is read (LF_UNATTENDED): discards what was typed at the
/// terminal, so it neither fills the terminal's queue nor reaches the shell.
void discardTypedKeys() noexcept;
/// Puts the host terminal back as it was; safe to call more than once and
/// from any end of the program.
void restoreTerminal() noexcept;
/// How another process puts the terminal back should this one die without
/// restoreTerminal (TerminalRenderer::restoreRecipe), with the terminal's
/// descriptor. False without a terminal.
bool terminalRestoreRecipe(int& fd, struct termios& modes, std::string& bytes);

}  // namespace lf
