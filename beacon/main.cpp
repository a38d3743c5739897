#include "beacon/beacon.h"
#include "services/runtime/program.h"

int main() {
    return lf::runProgram("LFBEACON", [] {
        lf::beacon::BeaconState state;
        lf::beacon::runBeacon(state);
    });
}
