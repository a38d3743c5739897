/*
 * Hands the beacon's command-line description to a shared check that the documentation covers it.
 */
#include "beacon/options.h"

#include <gtest/gtest.h>

#include "tests/support/command_line_docs.h"

namespace lf::beacon {
namespace {

TEST(BeaconOptions, TheManualAndTheReadmeNameEveryOptionAndVariable) {
    test::expectDocumented(beaconCommandLine(), "lfbeacon");
}

}  // namespace
}  // namespace lf::beacon
