// Keying accuracy of the beacon on the simulated PC: runs lfbeacon at several
// code speeds with a known identifier, reads the key bytes on the control
// register from the port trace and compares every mark and gap with its
// nominal length (one unit is 1.2 / wpm seconds).
//
// Usage: keying_benchmark [seconds-per-speed]   (run from the build directory)
// Environment: LF_TEST_BIN (where lfbeacon is; default: this directory).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/trace.h"

using namespace lf::test;

namespace {

struct Stats {
    std::vector<double> relativeErrors;  // (measured - nominal) / nominal
    std::vector<double> deviationsMs;    // |measured - nominal| in ms
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
    return values[std::min(index, values.size() - 1)];
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

void add(Stats& stats, double measured, double nominal) {
    stats.relativeErrors.push_back((measured - nominal) / nominal);
    stats.deviationsMs.push_back(std::fabs(measured - nominal) * 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    const double secondsPerSpeed = argc > 1 ? std::atof(argv[1]) : 20.0;
    // Every element, both element gaps and the word gap occur in this text.
    const std::string identifier = "PARIS TEST 73";
    std::printf("%-5s %-10s %8s %12s %14s %6s\n", "wpm", "element", "count", "mean err %", "p99 dev (ms)", "");
    bool allWithinGoal = true;
    for (int wpm : {5, 13, 25, 40}) {
        TempDir dir;
        dir.write("LFKY.CFG", "\"" + identifier + "\",1325,132,175000," + std::to_string(wpm) + ",890,888,5,0,0\r\n");
        ProcessOptions options;
        options.directory = dir.path();
        options.environment = {"LF_TRACE=" + dir.file("trace")};
        options.closeInputAtEnd = false;
        options.signalAfterSeconds = secondsPerSpeed + 1.5;  // after the calibration
        options.signal = 15;
        options.timeoutSeconds = secondsPerSpeed + 30;
        runProcess(programPath("lfbeacon"), options);

        const auto marks = keyIntervals(parseTrace(dir.read("trace")), 0x37A, 5);
        const double unit = 1.2 / wpm;
        Stats dots, dashes, elementGaps, charGaps, wordGaps;
        for (std::size_t i = 0; i < marks.size(); ++i) {
            const double length = marks[i].second - marks[i].first;
            add(length < 2 * unit ? dots : dashes, length, length < 2 * unit ? unit : 3 * unit);
            if (i + 1 == marks.size()) break;
            const double gap = marks[i + 1].first - marks[i].second;
            // Word gap: element gap, character gap, then the blank's own word
            // gap and character gap: 1 + 2 + 4 + 2 units.
            if (gap < 2 * unit) add(elementGaps, gap, unit);
            else if (gap < 6 * unit) add(charGaps, gap, 3 * unit);
            else add(wordGaps, gap, 9 * unit);
        }
        const struct {
            const char* name;
            Stats* stats;
        } rows[] = {{"dot", &dots}, {"dash", &dashes}, {"gap/elem", &elementGaps}, {"gap/char", &charGaps},
                    {"gap/word", &wordGaps}};
        for (const auto& row : rows) {
            const double meanErr = mean(row.stats->relativeErrors) * 100.0;
            const double p99 = percentile(row.stats->deviationsMs, 0.99);
            const bool ok = std::fabs(meanErr) <= 1.0 && p99 < 1.0;
            allWithinGoal = allWithinGoal && ok;
            std::printf("%-5d %-10s %8zu %12.3f %14.3f %6s\n", wpm, row.name, row.stats->deviationsMs.size(), meanErr,
                        p99, ok ? "ok" : "MISS");
        }
    }
    std::printf("goal (mean error within 1 %%, p99 deviation under 1 ms): %s\n", allWithinGoal ? "met" : "missed");
    return 0;
}
