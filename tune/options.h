// lftune's command line: its options and the variables --help names.
#pragma once

#include "services/runtime/command_line.h"

namespace lf::tune {

/// The table main runs; other options are added as rows of it.
const CommandLine& tuneCommandLine();

}  // namespace lf::tune
