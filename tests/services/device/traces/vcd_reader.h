// A small Value Change Dump reader for the tests: 1-bit wires only, which is
// all the trace writes.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace lf::test {

struct VcdWire {
    std::string name;
    int width = 0;
    // Changes stay in file order, and several may share one time. A value read before the first
    // time stamp is stored at time 0.
    std::vector<std::pair<std::uint64_t, int>> changes;  // (time, value), the initial value at time 0
};

// Check `valid` before trusting the rest: after a failed read, the wires and times parsed up to
// that point are still here. A file that ends inside its header leaves `valid` false with `error`
// empty.
struct Vcd {
    bool valid = false;
    std::string timescale;
    std::map<std::string, VcdWire> wires;  // by name
    std::vector<std::uint64_t> times;      // every time stamp, in file order
    std::string error;

    /// Intervals (start, end) in seconds during which `name` was 1.
    std::vector<std::pair<double, double>> highIntervals(const std::string& name, double secondsPerTick) const {
        std::vector<std::pair<double, double>> intervals;
        const auto it = wires.find(name);
        if (it == wires.end()) return intervals;
        // The wire counts as low until a change says otherwise, and a repeated 1 does not restart
        // the interval. Changes (0,0), (5,1), (7,1), (9,0) at 0.001 s per tick give the single
        // interval 0.005 to 0.009. A wire still high at the end adds no interval for that last
        // stretch.
        int value = 0;
        double since = 0;
        for (const auto& [time, v] : it->second.changes) {
            if (v == 1 && value == 0) since = time * secondsPerTick;
            if (v == 0 && value == 1) intervals.emplace_back(since, time * secondsPerTick);
            value = v;
        }
        return intervals;
    }

    int valueAtEnd(const std::string& name) const {
        const auto it = wires.find(name);
        // -1 marks an unknown wire or one without changes, so it can't be confused with a real 0
        // or 1.
        return it == wires.end() || it->second.changes.empty() ? -1 : it->second.changes.back().second;
    }
};

// Parses by whitespace-separated words, so line breaks carry no meaning. A file that can't be
// opened reads as empty text and comes back not valid, without an error message.
inline Vcd readVcd(const std::string& path) {
    std::ifstream in(path);
    std::stringstream whole;
    whole << in.rdbuf();
    std::istringstream words(whole.str());
    Vcd vcd;
    std::map<std::string, std::string> nameOf;  // id -> name
    std::string word;
    std::uint64_t now = 0;
    bool definitions = true;
    auto fail = [&](const std::string& why) {
        vcd.error = why;
        return vcd;
    };
    while (words >> word) {
        if (definitions) {
            if (word == "$timescale") {
                std::string part;
                while (words >> part && part != "$end") vcd.timescale += (vcd.timescale.empty() ? "" : " ") + part;
            } else if (word == "$var") {
                std::string type, id, name, end;
                int width = 0;
                if (!(words >> type >> width >> id >> name >> end) || end != "$end") return fail("bad $var");
                // Value lines carry only the identifier, so a second use would make them
                // ambiguous.
                if (nameOf.count(id)) return fail("identifier used twice: " + id);
                nameOf[id] = name;
                vcd.wires[name].name = name;
                vcd.wires[name].width = width;
            } else if (word == "$enddefinitions") {
                words >> word;
                definitions = false;
            } else if (word[0] == '$') {
                while (words >> word && word != "$end") {
                }
            }
            continue;
        }
        // The markers are dropped but the values between them are not: they go through the code
        // below as ordinary changes at the current time.
        if (word == "$dumpvars" || word == "$end") continue;
        if (word[0] == '#') {
            const std::uint64_t time = std::stoull(word.substr(1));
            // Equal stamps pass; only a step back is refused.
            if (!vcd.times.empty() && time < vcd.times.back()) return fail("time runs backwards at " + word);
            vcd.times.push_back(time);
            now = time;
            continue;
        }
        if (word[0] != '0' && word[0] != '1') return fail("unexpected value " + word);
        // The identifier follows the value directly: "1!" sets the wire declared as "!" to 1.
        const auto id = nameOf.find(word.substr(1));
        if (id == nameOf.end()) return fail("unknown identifier in " + word);
        vcd.wires[id->second].changes.emplace_back(now, word[0] - '0');
    }
    vcd.valid = !definitions;
    return vcd;
}

}  // namespace lf::test
