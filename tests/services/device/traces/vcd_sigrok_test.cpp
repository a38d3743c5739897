// sigrok-cli, when installed, reads the dump and its Morse decoder finds the
// text: what a user following the hardware notes would see.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "tests/services/device/traces/vcd_sample.h"

namespace lf::test {
namespace {

using SigrokTest = VcdFixture;

TEST_F(SigrokTest, MorseDecoderReadsTheKeyingFromTheDump) {
    if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "sigrok-cli not installed";
    writeBeaconStart();
    const std::string out = path + ".txt";
    const std::string command = "sigrok-cli -i " + path + " -P morse:data=key_378 -A morse=letter > " + out + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(out);
    std::string line, letters;
    while (std::getline(in, line)) {
        const auto colon = line.rfind(": ");
        if (colon != std::string::npos) letters += line.substr(colon + 2);
    }
    // The decoder writes letters in lower case.
    for (char& c : letters) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(letters, "PARIS");
}

}  // namespace
}  // namespace lf::test
