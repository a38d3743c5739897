// Reads the mono 16-bit WAV files the tone output writes, and measures the
// tone in them the way a frequency counter would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lf::test {

struct Wav {
    bool valid = false;
    bool rf64 = false;  // sizes in the ds64 chunk
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    std::uint64_t riffSize = 0;
    std::uint64_t dataBytes = 0;  // as the header says
    std::uint64_t sampleCount = 0;  // ds64's, in RF64
    std::size_t dataAt = 0;       // where the samples begin
    std::vector<std::int16_t> samples;  // every sample in the file, past the header's size too
};

inline std::uint64_t littleEndian(const std::vector<char>& bytes, std::size_t at, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

/// Walks the chunks as a reader would: RIFF or RF64, a ds64 first in RF64,
/// other chunks (JUNK) skipped, fmt before data.
inline Wav readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Wav wav;
    if (bytes.size() < 12 || std::memcmp(&bytes[8], "WAVE", 4) != 0) return wav;
    wav.rf64 = std::memcmp(bytes.data(), "RF64", 4) == 0;
    if (!wav.rf64 && std::memcmp(bytes.data(), "RIFF", 4) != 0) return wav;
    wav.riffSize = littleEndian(bytes, 4, 4);
    bool format = false;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id(&bytes[at], 4);
        std::uint64_t size = littleEndian(bytes, at + 4, 4);
        if (wav.rf64 && at == 12) {
            if (id != "ds64" || size < 28 || at + 8 + 28 > bytes.size()) return wav;
            if (wav.riffSize == 0xFFFFFFFF) wav.riffSize = littleEndian(bytes, at + 8, 8);
            wav.dataBytes = littleEndian(bytes, at + 16, 8);
            wav.sampleCount = littleEndian(bytes, at + 24, 8);
        } else if (id == "fmt ") {
            if (size < 16 || at + 8 + 16 > bytes.size() || littleEndian(bytes, at + 8, 2) != 1) return wav;
            wav.channels = static_cast<std::uint16_t>(littleEndian(bytes, at + 10, 2));
            wav.sampleRate = static_cast<std::uint32_t>(littleEndian(bytes, at + 12, 4));
            wav.bits = static_cast<std::uint16_t>(littleEndian(bytes, at + 22, 2));
            format = true;
        } else if (id == "data") {
            if (!format) return wav;
            if (!(wav.rf64 && size == 0xFFFFFFFF)) wav.dataBytes = size;
            wav.dataAt = at + 8;
            wav.samples.resize((bytes.size() - wav.dataAt) / 2);
            std::memcpy(wav.samples.data(), &bytes[wav.dataAt], wav.samples.size() * 2);
            wav.valid = true;
            return wav;
        }
        at += 8 + size + (size & 1);
    }
    return wav;
}

struct Measured {
    double hertz = 0;
    std::size_t firstSound = 0;  // first and last sample that is not silence
    std::size_t lastSound = 0;
    std::size_t cycles = 0;
};

/// Frequency from the first to the last rising zero crossing, each placed
/// between its two samples by linear interpolation.
inline Measured measureTone(const std::vector<std::int16_t>& samples, double sampleRate) {
    Measured m;
    bool any = false;
    double first = -1, last = -1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i] != 0) {
            if (!any) m.firstSound = i;
            m.lastSound = i;
            any = true;
        }
        if (i == 0 || i + 1 >= samples.size()) continue;
        // A rising crossing inside the tone: a sample that is exactly 0 counts
        // only between a negative and a positive one, so the step from the
        // low half into silence is not taken for a crossing.
        const double a = samples[i - 1], b = samples[i], c = samples[i + 1];
        double at = -1;
        if (a < 0 && b > 0) at = double(i - 1) + (-a) / (b - a);
        else if (a < 0 && b == 0 && c > 0) at = double(i);
        if (at < 0) continue;
        if (first < 0) first = at;
        else ++m.cycles;
        last = at;
    }
    if (m.cycles > 0) m.hertz = m.cycles * sampleRate / (last - first);
    return m;
}

/// Rising zero crossings, each placed between its two samples, in samples.
inline std::vector<double> risingCrossings(const std::vector<std::int16_t>& samples) {
    std::vector<double> crossings;
    for (std::size_t i = 1; i + 1 < samples.size(); ++i) {
        // A sample of exactly 0 counts only between a negative and a positive
        // one: a tone cut off in its low half is no crossing.
        const double a = samples[i - 1], b = samples[i], c = samples[i + 1];
        if (a < 0 && b > 0) crossings.push_back(double(i - 1) + (-a) / (b - a));
        else if (a < 0 && b == 0 && c > 0) crossings.push_back(double(i));
    }
    return crossings;
}

/// A straight line through crossing times against their count: time = at + k * period.
struct Line {
    double at = 0;
    double period = 0;
};

inline Line fitCrossings(const std::vector<double>& crossings, std::size_t from, std::size_t to) {
    const double n = double(to - from);
    double sk = 0, st = 0, skk = 0, skt = 0;
    for (std::size_t k = from; k < to; ++k) {
        sk += double(k);
        st += crossings[k];
        skk += double(k) * double(k);
        skt += double(k) * crossings[k];
    }
    Line line;
    line.period = (n * skt - sk * st) / (n * skk - sk * sk);
    line.at = (st - line.period * sk) / n;
    return line;
}

inline std::size_t crossingAt(const std::vector<double>& crossings, double sample) {
    return std::size_t(std::lower_bound(crossings.begin(), crossings.end(), sample) - crossings.begin());
}

/// The tone's frequency (cycles per sample) from the crossings in [from, to)
/// samples; 0 with too few of them (silence).
inline double frequencyBetween(const std::vector<double>& crossings, double from, double to) {
    const std::size_t first = crossingAt(crossings, from), last = crossingAt(crossings, to);
    if (last < first + 8) return 0;
    return 1 / fitCrossings(crossings, first, last).period;
}

/// Where the tone changes frequency near `sample`: the crossing k lies at
/// at + k * period on a line before the change and on another after it, and
/// the two lines, each of `aside` crossings, meet there. NaN where the
/// periods differ by less than `minDifference` samples (no change here) or
/// the crossings do not reach that far.
inline double frequencyEdgeNear(const std::vector<double>& crossings, double sample, std::size_t aside,
                                double minDifference = 0.1) {
    const std::size_t at = crossingAt(crossings, sample);
    if (at < aside + 2 || at + aside + 2 > crossings.size()) return std::nan("");
    const Line before = fitCrossings(crossings, at - aside - 1, at - 1);
    const Line after = fitCrossings(crossings, at + 1, at + aside + 1);
    if (std::fabs(before.period - after.period) < minDifference) return std::nan("");
    const double k = (after.at - before.at) / (before.period - after.period);
    return before.at + k * before.period;
}

}  // namespace lf::test
