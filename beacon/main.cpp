#include <cstring>

#include "beacon/beacon.h"
#include "beacon/reload_command.h"
#include "services/console/keyboard.h"
#include "services/runtime/program.h"
#include "services/runtime/signal_watcher.h"

int main(int argc, char** argv) {
    // The service's reload: ask the running beacon and wait for its verdict.
    if (argc == 3 && std::strcmp(argv[1], "--reload") == 0) return lf::beacon::runReloadCommand(argv[2]);
    // Unattended, SIGHUP is a reload from the first instruction on: even
    // one that comes while the start-up waits for a device does not end it.
    if (lf::unattended()) lf::answerHangupWithReload();
    return lf::runProgram("LFBEACON", [] {
        lf::beacon::BeaconState state;
        lf::beacon::runBeacon(state);
    });
}
