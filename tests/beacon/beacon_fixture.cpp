/*
 * Gives each test a scratch working directory and a beacon state with known delays, and takes the
 * directory away afterwards. SetUp remembers the old directory, and TearDown goes back to it
 * before removing the scratch one. The file helpers are given plain names, which land in that
 * directory and vanish with it.
 */
#include "tests/beacon/beacon_fixture.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "services/console/screen.h"
#include "services/files/file_table.h"

namespace lf::beacon::test {

void BeaconFixture::SetUp() {
    oldDirectory_ = std::filesystem::current_path();
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "lfbeacon-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    std::filesystem::current_path(directory_);

    // The beacon as it stands after start-up; the suites set delays of their own.
    setDefaults(state);
    fillCodeTable(state);
    state.ratioLow = 128;
    state.ratioHigh = 255;
    state.timing.loopSeconds = 0.01f;
    state.timing.lookupSeconds = 0;
}

void BeaconFixture::TearDown() {
    toneDriver().stop();
    closeAllFilesAtExit();
    std::filesystem::current_path(oldDirectory_);
    std::filesystem::remove_all(directory_);
}

// Empty rows between texts are kept, so rows[r - 1] is screen row r.
std::vector<std::string> BeaconFixture::screenRows() {
    std::vector<std::string> rows;
    for (int r = 1; r <= Screen::kRows; ++r) rows.push_back(screen().rowTrimmed(r));
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
}

void BeaconFixture::writeFile(const std::string& name, const std::string& bytes) {
    std::ofstream out(name, std::ios::binary);
    out << bytes;
}

std::string BeaconFixture::readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace lf::beacon::test
