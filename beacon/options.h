// lfbeacon's command line: its options and the variables --help names.
#pragma once

#include "services/runtime/command_line.h"

namespace lf::beacon {

/// The table main runs; other options are added as rows of it.
const CommandLine& beaconCommandLine();

}  // namespace lf::beacon
