/*
 * Turns tone states into 16-bit samples for a WAV file or a sound sink. One generator holds the
 * phase: set changes what it plays, render continues from there. The WAV output works by time,
 * rendering the old state up to the moment of a change before taking the new one. The audio output
 * works by blocks, paced by the sink's blocking write. In both, a mutex guards the generator
 * against the output's own thread, and an error met in that thread waits for the next apply.
 */
#include "services/device/backends/square_wave.h"

#include "services/device/sim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "services/device/realtime.h"
#include "services/ground/real_user.h"
#include "services/device/tone.h"

namespace lf::backend {

namespace {

constexpr double kAmplitude = 16384;  // half of full scale: room for the band-limited edges
constexpr int kWavFileMode = 0644;
constexpr std::size_t kWavHeaderBytes = 44;
// The RIFF size field holds the data bytes plus 36 and has 32 bits, so the data may reach
// 4294967259 bytes.
constexpr std::uint64_t kWavMaxDataBytes = 0xFFFFFFFFull - (kWavHeaderBytes - 8);
constexpr std::size_t kRenderChunk = 4096;
constexpr auto kCatchUpPeriod = std::chrono::milliseconds(200);

// The band-limited step correction around an edge at phase 0 (polyBLEP).
inline double stepCorrection(double phase, double step) {
    // Just after the edge the correction climbs from -1 to 0 within one sample step. At phase 0 it
    // turns the high level 1 into 0, the middle of the jump.
    if (phase < step) {
        const double t = phase / step;
        return t + t - t * t - 1;
    }
    // Just before the edge it climbs from 0 towards 1, so the low level -1 also meets the edge
    // near 0.
    if (phase > 1 - step) {
        const double t = (phase - 1) / step;
        return t * t + t + t + 1;
    }
    return 0;
}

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

SquareWave::SquareWave(int sampleRate) : sampleRate_(sampleRate) {}

void SquareWave::set(const ToneState& state) {
    const bool wasSounding = sounding_;
    const double hertz = state.divisor ? double(kTimerInputHz) / state.divisor : 0;
    step_ = hertz / sampleRate_;
    // A step of 0.5 is half the sample rate. At 48000 Hz divisor 50 gives 23864 Hz, step 0.497,
    // and sounds; divisor 49 gives step 0.507 and is silent.
    sounding_ = state.sounding && step_ > 0 && step_ < 0.5;
    // Only a start from silence resets the phase. A change of divisor within a tone keeps it, so
    // the wave goes on without a jump.
    if (sounding_ && !wasSounding) phase_ = 0;
}

void SquareWave::render(std::int16_t* samples, std::size_t count) {
    if (!sounding_) {
        std::fill(samples, samples + count, std::int16_t{0});
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        double value = phase_ < 0.5 ? 1.0 : -1.0;
        // The phase seen from the falling edge at 0.5: 0.51 becomes 0.01. The same correction then
        // serves both edges, subtracted here because this one goes down.
        const double half = phase_ < 0.5 ? phase_ + 0.5 : phase_ - 0.5;
        value += stepCorrection(phase_, step_);
        value -= stepCorrection(half, step_);
        samples[i] = static_cast<std::int16_t>(std::lrint(value * kAmplitude));
        phase_ += step_;
        // One subtraction is enough, since set lets no step of 0.5 or more sound.
        if (phase_ >= 1) phase_ -= 1;
    }
}

double SquareWave::frequency() const { return sounding_ ? step_ * sampleRate_ : 0; }

WavFile::WavFile(const std::string& path, int sampleRate, const Site& site) : path_(path) {
    fd_ = openAsRealUser(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kWavFileMode);
    if (fd_ < 0) {
        const int error = errno;
        const RunTimeError kind = (error == ENOENT || error == ENOTDIR) ? RunTimeError::PathNotFound
                                  : (error == EACCES || error == EPERM || error == EROFS)
                                      ? RunTimeError::PermissionDenied
                                      : RunTimeError::PathFileAccessError;
        raiseError(kind, "Cannot create the tone file " + path + " (LF_TONE=wav:): " + std::strerror(error), site);
    }
    // Holds the first 44 bytes with sizes of zero, so that samples follow at their final place and
    // close can overwrite the header.
    const auto header = wavHeader(sampleRate, 0);
    if (::write(fd_, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
        // Saved before ::close, which may change errno. The descriptor is closed by hand because
        // the destructor does not run when a constructor throws.
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        raiseError(RunTimeError::DeviceIoError, "Cannot write the tone file " + path + ": " + std::strerror(error), site);
    }
    sampleRate_ = sampleRate;
}

WavFile::~WavFile() { close(); }

void WavFile::append(const std::int16_t* samples, std::size_t count, const Site& site) {
    if (fd_ < 0) return;
    // Checked before writing, so the sizes still fit the header. At 48000 Hz and two bytes a
    // sample the limit comes after about 12.4 hours.
    if ((samples_ + count) * 2 > kWavMaxDataBytes) {
        raiseError(RunTimeError::DiskFull, "The tone file " + path_ + " reached the 4 GiB limit of WAV", site);
    }
    writeOutputFile(fd_, "tone file " + path_, reinterpret_cast<const char*>(samples), count * sizeof(std::int16_t),
                    site);
    // Counted only after the write has returned; samples whose write raised an error stay out of
    // the header's sizes.
    samples_ += count;
}

// May be called repeatedly: the first call sets fd_ to -1, and later ones, such as the
// destructor's, return at once.
void WavFile::close() noexcept {
    if (fd_ < 0) return;
    const auto header = wavHeader(sampleRate_, samples_ * 2);
    (void)::pwrite(fd_, header.data(), header.size(), 0);
    ::close(fd_);
    fd_ = -1;
}

WavToneOutput::WavToneOutput(const std::string& path, double startSeconds, std::function<double()> now,
                             const Site& site)
    : file_(path, kSampleRate, site), startSeconds_(startSeconds), now_(std::move(now)) {
    // Started in the body, when every member the thread uses has been built. Without a clock,
    // samples are written only by apply and finish.
    if (now_) thread_ = std::thread([this] { catchUp(); });
}

WavToneOutput::~WavToneOutput() {
    {
        // The flag is set under the lock so the waiting thread cannot miss it. The lock is
        // released before the join, because catchUp needs it to leave its wait.
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WavToneOutput::catchUp() {
    releaseTimingPin();
    std::unique_lock guard(lock_);
    // The wait gives the lock up and returns false on a timeout, which runs a round of rendering,
    // or true once stopping_ is set.
    while (!wake_.wait_for(guard, kCatchUpPeriod, [this] { return stopping_; })) {
        if (faulted_) continue;
        try {
            renderUntil(now_(), Site::current());
        } catch (const ProgramError& e) {
            // An exception leaving the thread would end the program, so its parts are stored for
            // apply. Later rounds write nothing more.
            faulted_ = true;
            faultError_ = e.error();
            faultDetail_ = e.detail();
        }
    }
}

void WavToneOutput::renderUntil(double seconds, const Site& site) {
    const double elapsed = std::max(0.0, seconds - startSeconds_);
    // The target is counted from the start, not from the last call, so rounding errors do not add
    // up. For 0.1 s it is 4800 samples, written as chunks of 4096 and 704. A time already passed
    // writes nothing.
    const auto target = static_cast<std::uint64_t>(std::llround(elapsed * kSampleRate));
    std::int16_t chunk[kRenderChunk];
    while (file_.samplesWritten() < target) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kRenderChunk, target - file_.samplesWritten()));
        wave_.render(chunk, count);
        file_.append(chunk, count, site);
    }
}

void WavToneOutput::apply(double seconds, const ToneState& state, const Site& site) {
    std::lock_guard guard(lock_);
    if (faulted_) raiseError(faultError_, faultDetail_, site);
    // The samples up to this moment belong to the old state, so they must be rendered before set
    // replaces it.
    renderUntil(seconds, site);
    wave_.set(state);
}

void WavToneOutput::finish(double seconds) noexcept {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard guard(lock_);
    try {
        if (!faulted_) renderUntil(seconds, Site::current());
    } catch (const ProgramError&) {
        // A full disk at the very end: keep what is written, complete the header.
    }
    file_.close();
}

AudioToneOutput::AudioToneOutput(std::unique_ptr<AudioSink> sink) : sink_(std::move(sink)) {
    thread_ = std::thread([this] { run(); });
}

// The time is not used here. After an earlier finish the thread is no longer joinable and this
// does nothing.
AudioToneOutput::~AudioToneOutput() { finish(0); }

void AudioToneOutput::run() {
    // The busy-waiting program thread may be pinned to one CPU; this thread
    // must not compete with it there.
    releaseTimingPin();
    std::int16_t block[kBlockSamples];
    while (!stopping_.load()) {
        {
            // Held for rendering only, not during the blocking write, so apply need not wait for
            // the device. A change is heard from the next block of 240 samples on.
            std::lock_guard guard(lock_);
            wave_.render(block, kBlockSamples);
        }
        if (const int result = sink_->write(block, kBlockSamples); result < 0) {
            // Kept for the next tone change; after finish there is none, so
            // the interrupted write of the end is never reported.
            std::lock_guard guard(lock_);
            error_ = result;
            return;
        }
    }
}

void AudioToneOutput::apply(double, const ToneState& state, const Site& site) {
    std::lock_guard guard(lock_);
    if (error_ != 0) {
        raiseError(RunTimeError::DeviceIoError, "Audio device " + sink_->name() + ": " + std::strerror(-error_), site);
    }
    wave_.set(state);
}

void AudioToneOutput::finish(double) noexcept {
    if (!thread_.joinable()) return;
    // Set before the interrupt, so that a thread whose write returns sees the flag and leaves the
    // loop instead of sending another block.
    stopping_.store(true);
    sink_->interrupt();
    thread_.join();
}

}  // namespace lf::backend
