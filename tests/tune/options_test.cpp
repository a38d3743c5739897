/*
 * Holds the tuning program's command line against its manual page and the README.
 */
#include "tune/options.h"

#include <gtest/gtest.h>

#include "tests/support/command_line_docs.h"

namespace lf::tune {
namespace {

TEST(TuneOptions, TheManualAndTheReadmeNameEveryOptionAndVariable) {
    test::expectDocumented(tuneCommandLine(), "lftune");
}

}  // namespace
}  // namespace lf::tune
