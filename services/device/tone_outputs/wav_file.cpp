#include "services/device/tone_outputs/wav_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "services/device/output_file.h"
#include "services/ground/errno_error.h"
#include "services/ground/real_user.h"

namespace lf::backend {

namespace {

constexpr int kWavFileMode = 0644;
constexpr std::size_t kWavHeaderBytes = 44;
constexpr std::uint64_t kWavMaxDataBytes = 0xFFFFFFFFull - (kWavHeaderBytes - 8);

void putLittleEndian(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::vector<std::uint8_t> wavHeader(int sampleRate, std::uint64_t dataBytes) {
    const auto data = static_cast<std::uint32_t>(std::min(dataBytes, kWavMaxDataBytes));
    std::vector<std::uint8_t> header(kWavHeaderBytes);
    std::memcpy(&header[0], "RIFF", 4);
    putLittleEndian(&header[4], data + kWavHeaderBytes - 8, 4);
    std::memcpy(&header[8], "WAVEfmt ", 8);
    putLittleEndian(&header[16], 16, 4);  // fmt chunk size
    putLittleEndian(&header[20], 1, 2);   // PCM
    putLittleEndian(&header[22], 1, 2);   // mono
    putLittleEndian(&header[24], static_cast<std::uint32_t>(sampleRate), 4);
    putLittleEndian(&header[28], static_cast<std::uint32_t>(sampleRate) * 2, 4);  // bytes per second
    putLittleEndian(&header[32], 2, 2);   // bytes per frame
    putLittleEndian(&header[34], 16, 2);  // bits per sample
    std::memcpy(&header[36], "data", 4);
    putLittleEndian(&header[40], data, 4);
    return header;
}

}  // namespace

namespace {

[[noreturn]] void refuseToneFile(const std::string& path, bool refused, int error, const Site& site) {
    if (refused) {
        raiseError(RunTimeError::PathFileAccessError,
                   "The tone file " + path + " (LF_TONE=wav:) is not a regular file: name a file", site);
    }
    raiseError(createFailure(error), "Cannot create the tone file " + path + " (LF_TONE=wav:): " + std::strerror(error), site);
}

}  // namespace

void lookWavFile(const std::string& path, const Site& site) {
    bool refused = false, fifo = false;
    if (lookOutputFile(path.c_str(), OutputKind::RegularOnly, refused, fifo) != 0) refuseToneFile(path, refused, errno, site);
}

WavFile::WavFile(const std::string& path, int sampleRate, const Site& site) : path_(path) {
    bool refused = false;
    fd_ = openOutputFile(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kWavFileMode, OutputKind::RegularOnly,
                         refused);
    if (fd_ < 0) refuseToneFile(path, refused, errno, site);
    const auto header = wavHeader(sampleRate, 0);
    if (::write(fd_, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        raiseError(errorFromErrno(error, RunTimeError::DeviceIoError),
                   "Cannot write the tone file " + path + ": " + std::strerror(error), site);
    }
    sampleRate_ = sampleRate;
}

WavFile::~WavFile() { close(); }

void WavFile::append(const std::int16_t* samples, std::size_t count, const Site& site) {
    if (fd_ < 0) return;
    if ((samples_ + count) * 2 > kWavMaxDataBytes) {
        raiseError(RunTimeError::DiskFull, "The tone file " + path_ + " reached the 4 GiB limit of WAV", site);
    }
    writeOutputFile(fd_, "tone file " + path_, reinterpret_cast<const char*>(samples), count * sizeof(std::int16_t),
                    site);
    samples_ += count;
}

void WavFile::close() noexcept {
    if (fd_ < 0) return;
    const auto header = wavHeader(sampleRate_, samples_ * 2);
    (void)::pwrite(fd_, header.data(), header.size(), 0);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace lf::backend
