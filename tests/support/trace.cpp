/*
 * Turns trace text into writes, the writes on one port into key-down intervals, and those
 * intervals into text. The decoder needs no keying speed, as it estimates the unit from the
 * lengths of the marks.
 */
#include "tests/support/trace.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>
#include <sstream>

namespace lf::test {

std::vector<TraceLine> parseTrace(const std::string& text) {
    std::vector<TraceLine> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        TraceLine t;
        unsigned port = 0, value = 0;
        // Port and value are read as hexadecimal, and a line without all three fields is skipped.
        if (std::sscanf(line.c_str(), "%lf %x %x", &t.seconds, &port, &value) == 3) {
            t.port = static_cast<std::uint16_t>(port);
            t.value = static_cast<std::uint8_t>(value);
            lines.push_back(t);
        }
    }
    return lines;
}

int lastValue(const std::vector<TraceLine>& trace, std::uint16_t port) {
    int value = -1;
    for (const auto& line : trace)
        if (line.port == port) value = line.value;
    return value;
}

std::vector<std::pair<double, double>> keyIntervals(const std::vector<TraceLine>& trace, std::uint16_t port,
                                                    std::uint8_t keyDown) {
    std::vector<std::pair<double, double>> marks;
    bool down = false;
    double since = 0;
    for (const auto& t : trace) {
        if (t.port != port) continue;
        const bool nowDown = t.value == keyDown;
        // Repeated key-down bytes keep the first start, so they make one mark.
        if (nowDown && !down) since = t.seconds;
        if (!nowDown && down) marks.emplace_back(since, t.seconds);
        down = nowDown;
    }
    // A key still down when the trace ends adds no mark.
    return marks;
}

std::string decodeMorse(const std::vector<std::pair<double, double>>& marks) {
    static const std::map<std::string, char> table = {
        {".-", 'A'},    {"-...", 'B'},  {"-.-.", 'C'},  {"-..", 'D'},   {".", 'E'},     {"..-.", 'F'},
        {"--.", 'G'},   {"....", 'H'},  {"..", 'I'},    {".---", 'J'},  {"-.-", 'K'},   {".-..", 'L'},
        {"--", 'M'},    {"-.", 'N'},    {"---", 'O'},   {".--.", 'P'},  {"--.-", 'Q'},  {".-.", 'R'},
        {"...", 'S'},   {"-", 'T'},     {"..-", 'U'},   {"...-", 'V'},  {".--", 'W'},   {"-..-", 'X'},
        {"-.--", 'Y'},  {"--..", 'Z'},  {"-----", '0'}, {".----", '1'}, {"..---", '2'}, {"...--", '3'},
        {"....-", '4'}, {".....", '5'}, {"-....", '6'}, {"--...", '7'}, {"---..", '8'}, {"----.", '9'},
        {".-.-.-", '.'}, {"--..--", ','}, {"..--..", '?'}, {"-..-.", '/'}, {"-...-", '='}};
    if (marks.empty()) return {};
    // The unit comes from the marks themselves, robust to a few outliers: the
    // dash length is taken near the top of the distribution, and the unit is
    // the median of the marks well below it (the dots).
    std::vector<double> lengths;
    for (const auto& m : marks) lengths.push_back(m.second - m.first);
    std::sort(lengths.begin(), lengths.end());
    // With 20 marks this is element 18 in ascending order, which passes over the longest one.
    const double dash = lengths[lengths.size() * 9 / 10];
    std::vector<double> dots;
    // With a dash of 0.3 s, marks under 0.2 s count as dots. They arrive sorted, so the middle one
    // is their median.
    for (double l : lengths)
        if (l < dash / 1.5) dots.push_back(l);
    // Without any dots the marks are all taken as dashes, a third of which is the unit; a lone
    // mark thus reads as T.
    const double unit = dots.empty() ? dash / 3 : dots[dots.size() / 2];
    std::string text, symbol;
    auto flush = [&] {
        if (symbol.empty()) return;
        const auto it = table.find(symbol);
        // A pattern missing from the table shows as '#' rather than vanishing.
        text += it == table.end() ? '#' : it->second;
        symbol.clear();
    };
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (i > 0) {
            const double gap = (marks[i].first - marks[i - 1].second) / unit;
            // At a unit of 0.1 s, a gap of 0.3 s ends the character, and one of 0.7 s also adds a
            // blank.
            if (gap >= 2) flush();
            if (gap >= 5) text += ' ';
        }
        // The limit of 2 lies midway between a dot of 1 unit and a dash of 3.
        symbol += (marks[i].second - marks[i].first) / unit < 2 ? '.' : '-';
    }
    // No gap follows the last mark, so its character is ended here.
    flush();
    return text;
}

}  // namespace lf::test
