// lfbeacon --key-up: the station's key lifted and its tone silenced by a
// process of its own, after any end of the beacon (a service's last step,
// even after a kill of the whole unit).
#pragma once

namespace lf::beacon {

/// Writes the key-up byte to the control port LFKY.CFG names (37Ah and key-up
/// byte 0 when it cannot be read) on the device LF_IO chooses, and turns the
/// speaker off where LF_TONE makes the tone with it; never keys, opens no
/// device whose opening could. One line on standard output for each port
/// and for the tone. Always 0: a missing device is no failure.
int keyUpCommand();

}  // namespace lf::beacon
