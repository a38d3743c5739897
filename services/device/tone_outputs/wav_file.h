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

/// A mono 16-bit PCM WAV file. The header's sizes are filled in at close;
/// a file cut short by a crash still holds its samples.
class WavFile {
public:
    /// Raises "Path not found", "Permission denied" or "Path/File access
    /// error" with a detail line naming the file.
    WavFile(const std::string& path, int sampleRate, const Site& site = Site::current());
    ~WavFile();
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;

    void append(const std::int16_t* samples, std::size_t count, const Site& site = Site::current());
    /// Completes the header and closes; never throws.
    void close() noexcept;
    std::uint64_t samplesWritten() const { return samples_; }

private:
    int fd_ = -1;
    std::string path_;
    int sampleRate_ = kSampleRate;
    std::uint64_t samples_ = 0;
};

}  // namespace lf::backend
