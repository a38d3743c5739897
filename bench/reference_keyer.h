// What the benchmarks' bare reference keyers share with each other.
#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "beacon/beacon.h"

namespace lf::bench {

inline std::chrono::nanoseconds monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

/// The key changes of `text` as (key down?, length in units), the way the
/// beacon's sender and elements make them.
inline std::vector<std::pair<bool, int>> elements(const std::string& text) {
    lf::beacon::BeaconState state;
    lf::beacon::fillCodeTable(state);
    std::vector<std::pair<bool, int>> out;
    for (char ch : text) {
        const auto code = state.codeTable[static_cast<std::size_t>(lf::beacon::codeIndexOf(lf::Text(1, ch)))];
        for (char symbol : code) {
            if (symbol == '.' || symbol == '-') {
                out.emplace_back(true, symbol == '.' ? 1 : 3);
                out.emplace_back(false, 1);
            } else {
                out.emplace_back(false, symbol == ' ' ? 2 : 4);
            }
        }
        out.emplace_back(false, 2);
    }
    return out;
}

}  // namespace lf::bench
