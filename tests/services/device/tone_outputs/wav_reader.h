// Reads the mono 16-bit WAV files the tone output writes, and measures the
// tone in them the way a frequency counter would.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lf::test {

struct Wav {
    bool valid = false;
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    std::uint32_t riffSize = 0;
    std::uint32_t dataBytes = 0;
    std::vector<std::int16_t> samples;
};

inline std::uint32_t littleEndian(const std::vector<char>& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

inline Wav readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Wav wav;
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(&bytes[8], "WAVEfmt ", 8) != 0 ||
        std::memcmp(&bytes[36], "data", 4) != 0 || littleEndian(bytes, 20, 2) != 1) {
        return wav;
    }
    wav.riffSize = littleEndian(bytes, 4, 4);
    wav.channels = static_cast<std::uint16_t>(littleEndian(bytes, 22, 2));
    wav.sampleRate = littleEndian(bytes, 24, 4);
    wav.bits = static_cast<std::uint16_t>(littleEndian(bytes, 34, 2));
    wav.dataBytes = littleEndian(bytes, 40, 4);
    wav.samples.resize((bytes.size() - 44) / 2);
    std::memcpy(wav.samples.data(), &bytes[44], wav.samples.size() * 2);
    wav.valid = true;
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

}  // namespace lf::test
