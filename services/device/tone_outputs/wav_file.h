// The tone file's format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "services/device/tone_outputs/square_wave.h"

namespace lf::backend {

/// What creating the tone file `path` would refuse, found without creating
/// it (a check of the station): raises as WavFile's constructor does.
void lookWavFile(const std::string& path, const Site& site = Site::current());

/// A mono 16-bit PCM WAV file that stays readable while it grows. The header
/// is rewritten after every second of samples, so a file cut short by a
/// kill or a crash says how much it holds (at most a second less than it
/// has). A placeholder chunk before the format leaves room for the 64-bit
/// sizes of RF64 (EBU Tech 3306): a file that grows past what a RIFF size
/// can say goes on as RF64 in place.
class WavFile {
public:
    /// The largest RIFF size a plain WAV can say.
    static constexpr std::uint64_t kRiffSizeLimit = 0xFFFFFFFFull;
    static constexpr std::size_t kHeaderBytes = 80;

    /// Raises "Path not found", "Permission denied" or "Path/File access
    /// error" with a detail line naming the file. `riffSizeLimit` is where
    /// the file turns RF64 (tests make it small).
    WavFile(const std::string& path, int sampleRate, const Site& site = Site::current(),
            std::uint64_t riffSizeLimit = kRiffSizeLimit);
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    void append(const std::int16_t* samples, std::size_t count, const Site& site = Site::current());
    /// Completes the header and closes; never throws.
    void close() noexcept;
    std::uint64_t samplesWritten() const { return samples_; }
    bool rf64() const { return rf64_; }

private:
    bool writeHeader() noexcept;

    int fd_ = -1;
    std::string path_;
    int sampleRate_ = kSampleRate;
    std::uint64_t riffSizeLimit_;
    std::uint64_t samples_ = 0;
    std::uint64_t headerSamples_ = 0;  // what the header on disk says
    bool rf64_ = false;
};

}  // namespace lf::backend
