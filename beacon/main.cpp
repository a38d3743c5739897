/*
 * Runs the beacon's command line and returns its result as exit status.
 */
#include "beacon/options.h"

int main(int argc, char** argv) { return lf::runCommandLine(lf::beacon::beaconCommandLine(), argc, argv); }
