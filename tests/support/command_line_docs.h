// Checks that a program's manual page and the README name every option of
// its command line and that --help and the manual list the same variables.
#pragma once

#include "services/runtime/command_line.h"

namespace lf::test {

/// Adds a test failure for every option or variable of `line` missing from
/// man/PAGE.1.in (its SYNOPSIS and OPTIONS, its ENVIRONMENT) or the README,
/// and for every LF_ variable the page's ENVIRONMENT names that --help
/// leaves out.
void expectDocumented(const CommandLine& line, const char* page);

}  // namespace lf::test
