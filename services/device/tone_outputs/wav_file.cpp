#include "services/device/tone_outputs/wav_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "services/device/output_file.h"
#include "services/ground/errno_error.h"
#include "services/ground/real_user.h"

namespace lf::backend {

namespace {

constexpr int kWavFileMode = 0644;
constexpr std::size_t kBytesPerSample = sizeof(std::int16_t);
// The chunks before the samples: RIFF or RF64 (12 bytes), JUNK or ds64 (36),
// fmt (24), the data chunk's own header (8).
constexpr std::size_t kSizeBeforeRiff = 8;          // the RIFF size counts what follows its field
constexpr std::uint32_t kSpareChunkBytes = 28;     // ds64 without a table: three 64-bit sizes and a count
constexpr std::size_t kSpareChunkAt = 12;
constexpr std::size_t kFormatAt = 48;
constexpr std::size_t kDataChunkAt = 72;
constexpr std::uint32_t kSizeInDs64 = 0xFFFFFFFF;  // RF64: the real size is in ds64

void putLittleEndian(std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void putChunkId(std::uint8_t* at, const char* id) { std::memcpy(at, id, 4); }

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

WavFile::WavFile(const std::string& path, int sampleRate, const Site& site, std::uint64_t riffSizeLimit)
    : path_(path), sampleRate_(sampleRate), riffSizeLimit_(riffSizeLimit) {
    bool refused = false;
    fd_ = openOutputFile(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kWavFileMode, OutputKind::RegularOnly,
                         refused);
    if (fd_ < 0) refuseToneFile(path, refused, errno, site);
    // The header goes in place (pwrite); the samples follow it.
    if (!writeHeader() || ::lseek(fd_, kHeaderBytes, SEEK_SET) < 0) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        raiseError(errorFromErrno(error, RunTimeError::DeviceIoError),
                   "Cannot write the tone file " + path + ": " + std::strerror(error), site);
    }
}

WavFile::~WavFile() { close(); }

bool WavFile::writeHeader() noexcept {
    const std::uint64_t dataBytes = samples_ * kBytesPerSample;
    const std::uint64_t riffSize = kHeaderBytes - kSizeBeforeRiff + dataBytes;
    std::uint8_t header[kHeaderBytes] = {};
    putChunkId(&header[0], rf64_ ? "RF64" : "RIFF");
    putLittleEndian(&header[4], rf64_ ? kSizeInDs64 : riffSize, 4);
    putChunkId(&header[8], "WAVE");
    // A placeholder the size of ds64, which a reader skips, until the sizes
    // outgrow 32 bits.
    std::uint8_t* spare = &header[kSpareChunkAt];
    putChunkId(spare, rf64_ ? "ds64" : "JUNK");
    putLittleEndian(spare + 4, kSpareChunkBytes, 4);
    if (rf64_) {
        putLittleEndian(spare + 8, riffSize, 8);
        putLittleEndian(spare + 16, dataBytes, 8);
        putLittleEndian(spare + 24, samples_, 8);  // frames; mono
        putLittleEndian(spare + 32, 0, 4);         // no table of other chunks' sizes
    }
    std::uint8_t* format = &header[kFormatAt];
    putChunkId(format, "fmt ");
    putLittleEndian(format + 4, 16, 4);  // fmt chunk size
    putLittleEndian(format + 8, 1, 2);   // PCM
    putLittleEndian(format + 10, 1, 2);  // mono
    putLittleEndian(format + 12, static_cast<std::uint32_t>(sampleRate_), 4);
    putLittleEndian(format + 16, static_cast<std::uint32_t>(sampleRate_) * kBytesPerSample, 4);  // bytes per second
    putLittleEndian(format + 20, kBytesPerSample, 2);  // bytes per frame
    putLittleEndian(format + 22, 16, 2);               // bits per sample
    putChunkId(&header[kDataChunkAt], "data");
    putLittleEndian(&header[kDataChunkAt + 4], rf64_ ? kSizeInDs64 : dataBytes, 4);
    const ssize_t done = ::pwrite(fd_, header, sizeof header, 0);
    if (done != static_cast<ssize_t>(sizeof header)) {
        if (done >= 0) errno = ENOSPC;  // a short write of the header: the disk is full
        return false;
    }
    headerSamples_ = samples_;
    return true;
}

void WavFile::append(const std::int16_t* samples, std::size_t count, const Site& site) {
    if (fd_ < 0) return;
    writeOutputFile(fd_, "tone file " + path_, reinterpret_cast<const char*>(samples), count * kBytesPerSample,
                    site);
    samples_ += count;
    const bool outgrown = !rf64_ && kHeaderBytes - kSizeBeforeRiff + samples_ * kBytesPerSample > riffSizeLimit_;
    if (outgrown) rf64_ = true;
    // A second of samples at most goes unannounced, whatever ends the run.
    if (outgrown || samples_ - headerSamples_ >= static_cast<std::uint64_t>(sampleRate_)) {
        if (!writeHeader()) {
            const int error = errno;
            raiseError(errorFromErrno(error, RunTimeError::DeviceIoError),
                       "Cannot write the tone file " + path_ + ": " + std::strerror(error), site);
        }
    }
}

void WavFile::close() noexcept {
    if (fd_ < 0) return;
    (void)writeHeader();
    ::close(fd_);
    fd_ = -1;
}

}  // namespace lf::backend
