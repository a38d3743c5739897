/*
 * Passes the arguments and lftune's command table to the shared runner.
 */
#include "tune/options.h"

int main(int argc, char** argv) { return lf::runCommandLine(lf::tune::tuneCommandLine(), argc, argv); }
