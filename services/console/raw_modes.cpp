/*
 * Changes only the termios structure it is given; applying it is left to the caller.
 * keepSignalKeys must come after makeRawModes, which clears ISIG.
 */
#include "services/console/raw_modes.h"

namespace lf {

void makeRawModes(struct termios& modes) {
    modes.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    modes.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    modes.c_cflag |= CS8;
    // A blocking read waits for one byte, without a timeout.
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
}

void keepSignalKeys(struct termios& modes) { modes.c_lflag |= static_cast<tcflag_t>(ISIG | NOFLSH); }

}  // namespace lf
