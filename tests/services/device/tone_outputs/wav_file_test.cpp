#include "services/device/tone_outputs/wav_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "tests/services/device/tone_outputs/wav_reader.h"
#include "tests/support/process.h"
#include "tests/support/run_time_error.h"

namespace lf::backend {
namespace {

using test::raisedBy;
using test::readWav;
using test::TempDir;

constexpr std::uint64_t kHeaderToData = WavFile::kHeaderBytes - 8;  // the RIFF size of a file without samples

// Samples that tell their own place, so a sample lost or doubled shows.
std::vector<std::int16_t> ramp(std::size_t from, std::size_t count) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>((from + i) % 30011);
    return samples;
}

bool isRamp(const std::vector<std::int16_t>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (samples[i] != static_cast<std::int16_t>(i % 30011)) return false;
    return true;
}

// What a reader that trusts nothing but the file's words makes of it.
std::string soxInfo(const std::string& path, const char* option) {
    const std::string command = "sox --i " + std::string(option) + " '" + path + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    ::pclose(pipe);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

bool haveSox() { return std::system("command -v sox >/dev/null 2>&1") == 0; }

TEST(WavFile, AFileThatCannotBeCreatedIsReportedWithItsName) {
    const auto error = raisedBy([] { WavFile file("/nonexistent-dir/tone.wav", kSampleRate); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error(), RunTimeError::PathNotFound);
    EXPECT_NE(error->detail().find("/nonexistent-dir/tone.wav"), std::string::npos);
}

// A run that is never closed (kill -9) leaves a header at most a second of
// samples behind the samples themselves.
TEST(WavFile, TheHeaderKeepsUpWithTheSamplesBeforeTheClose) {
    TempDir dir;
    const std::string path = dir.file("tone.wav");
    WavFile file(path, kSampleRate);
    struct Step {
        std::size_t append;     // samples
        std::uint64_t header;   // samples the header says after it
    };
    std::size_t written = 0;
    for (const Step& step : {Step{0, 0}, Step{100, 0}, Step{47899, 0}, Step{1, 48000}, Step{47999, 48000},
                             Step{1, 96000}, Step{200000, 296000}, Step{4096, 296000}}) {
        const auto samples = ramp(written, step.append);
        file.append(samples.data(), samples.size());
        written += step.append;
        const auto wav = readWav(path);
        SCOPED_TRACE(written);
        ASSERT_TRUE(wav.valid);
        EXPECT_FALSE(wav.rf64);
        EXPECT_EQ(wav.dataBytes, step.header * 2);
        EXPECT_EQ(wav.riffSize, wav.dataBytes + kHeaderToData);
        EXPECT_EQ(wav.samples.size(), written) << "the samples themselves are written at once";
    }
    file.close();
    const auto wav = readWav(path);
    EXPECT_EQ(wav.dataBytes, written * 2);
    EXPECT_TRUE(isRamp(wav.samples));
}

// The sizes outgrow 32 bits: the file goes on as RF64, its 64-bit sizes in
// the ds64 chunk that took the placeholder's place, no sample lost. The
// limit is made small so that a few seconds of samples pass it.
TEST(WavFile, PastTheRiffLimitTheFileGoesOnAsRf64) {
    TempDir dir;
    const std::string path = dir.file("long.wav");
    constexpr std::uint64_t kLimit = kHeaderToData + 2 * 100000;  // 100000 samples fit a RIFF size
    WavFile file(path, kSampleRate, Site::current(), kLimit);
    struct Step {
        std::size_t append;
        bool rf64;
        std::uint64_t header;  // samples the header says
    };
    std::size_t written = 0;
    for (const Step& step : {Step{99999, false, 99999}, Step{1, false, 99999}, Step{1, true, 100001},
                             Step{47000, true, 100001}, Step{1000, true, 148001}, Step{300000, true, 448001}}) {
        const auto samples = ramp(written, step.append);
        file.append(samples.data(), samples.size());
        written += step.append;
        SCOPED_TRACE(written);
        EXPECT_EQ(file.rf64(), step.rf64);
        const auto wav = readWav(path);
        ASSERT_TRUE(wav.valid);
        EXPECT_EQ(wav.rf64, step.rf64);
        EXPECT_EQ(wav.dataBytes, step.header * 2);
        EXPECT_EQ(wav.riffSize, wav.dataBytes + kHeaderToData);
        if (step.rf64) {
            EXPECT_EQ(wav.sampleCount, step.header);
        }
    }
    file.close();
    const auto wav = readWav(path);
    ASSERT_TRUE(wav.valid);
    EXPECT_TRUE(wav.rf64);
    EXPECT_EQ(wav.dataBytes, written * 2);
    EXPECT_EQ(wav.sampleCount, written);
    EXPECT_EQ(wav.dataAt, WavFile::kHeaderBytes);
    EXPECT_EQ(wav.samples.size(), written);
    EXPECT_TRUE(isRamp(wav.samples)) << "the samples run on across the change of format";

    if (!haveSox()) GTEST_SKIP() << "sox is not installed: the file was read by the test's reader only";
    EXPECT_EQ(soxInfo(path, "-t"), "wav");
    EXPECT_EQ(soxInfo(path, "-s"), std::to_string(written));
    EXPECT_EQ(soxInfo(path, "-r"), "48000");
}

TEST(WavFile, SoxReadsAPlainFileWithItsPlaceholderChunk) {
    TempDir dir;
    const std::string path = dir.file("short.wav");
    {
        WavFile file(path, kSampleRate);
        const auto samples = ramp(0, 12345);
        file.append(samples.data(), samples.size());
    }
    if (!haveSox()) GTEST_SKIP() << "sox is not installed";
    EXPECT_EQ(soxInfo(path, "-s"), "12345");
    EXPECT_EQ(soxInfo(path, "-c"), "1");
    EXPECT_EQ(soxInfo(path, "-b"), "16");
}

}  // namespace
}  // namespace lf::backend
