#include <cstring>

#include "beacon/beacon.h"
#include "beacon/key_up.h"
#include "services/runtime/program.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--key-up") == 0) return lf::beacon::keyUpCommand();
    return lf::runProgram("LFBEACON", [] {
        lf::beacon::BeaconState state;
        lf::beacon::runBeacon(state);
    });
}
