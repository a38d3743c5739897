#include "services/device/tone_outputs/raw_tone_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "services/device/realtime.h"
#include "services/device/output_file.h"
#include "services/ground/errno_error.h"
#include "services/ground/real_user.h"

namespace lf::backend {

namespace {

constexpr int kStreamFileMode = 0644;
constexpr auto kWritePeriod = std::chrono::milliseconds(20);
constexpr std::size_t kBlockSamples = 4096;
constexpr int kPollMillis = 50;
constexpr auto kFinishGrace = std::chrono::seconds(1);

}  // namespace

namespace {

[[noreturn]] void refuseStream(const std::string& path, int error, const Site& site) {
    if (error == ENXIO) {
        raiseError(RunTimeError::DeviceUnavailable,
                   "The tone stream " + path + " (LF_TONE=raw:) is a FIFO nobody reads: start its reader first", site);
    }
    raiseError(createFailure(error), "Cannot create the tone stream " + path + " (LF_TONE=raw:): " + std::strerror(error),
               site);
}

}  // namespace

bool lookRawStream(const std::string& path, const Site& site) {
    bool refused = false, fifo = false;
    if (lookOutputFile(path.c_str(), OutputKind::Any, refused, fifo) != 0) refuseStream(path, errno, site);
    return fifo;
}

RawToneOutput::RawToneOutput(const std::string& path, double startSeconds, std::function<double()> now,
                             const Site& site)
    : path_(path), startSeconds_(startSeconds), now_(std::move(now)) {
    // Non-blocking: a FIFO without its reader refuses at once instead of
    // holding the start-up; the writer waits for room with poll.
    fd_ = openAsRealUser(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, kStreamFileMode);
    if (fd_ < 0) refuseStream(path, errno, site);
    thread_ = std::thread([this] { run(); });
}

RawToneOutput::~RawToneOutput() { stop(-std::numeric_limits<double>::infinity()); }

void RawToneOutput::apply(double seconds, const ToneState& state, const Site& site) {
    std::lock_guard guard(lock_);
    if (faulted_) raiseError(faultError_, faultDetail_, site);
    timeline_.note(seconds, state);
}

void RawToneOutput::finish(double seconds) noexcept { stop(seconds); }

void RawToneOutput::stop(double endSeconds) noexcept {
    if (!thread_.joinable()) return;
    {
        std::lock_guard guard(lock_);
        endSeconds_ = endSeconds;
        giveUpAt_ = std::chrono::steady_clock::now() + kFinishGrace;
        stopping_.store(true);
    }
    wake_.notify_all();
    thread_.join();
    ::close(fd_);
    fd_ = -1;
}

// Up to `most` samples towards `until`, each change taking effect at its own
// sample (or at once, if the samples have passed it already).
std::size_t RawToneOutput::renderLocked(double until, std::int16_t* samples, std::size_t most) {
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(most, timeline_.samplesBefore(startSeconds_, until)));
    timeline_.render(startSeconds_, samples, count);
    return count;
}

void RawToneOutput::run() {
    // The busy-waiting program thread may be pinned to one CPU; this thread
    // leaves it. A reader that goes away makes write fail with EPIPE rather
    // than end the process: SIGPIPE is blocked here, on the writing thread.
    releaseTimingPin();
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::int16_t block[kBlockSamples];
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait_for(guard, kWritePeriod, [this] { return stopping_.load(); });
        const bool last = stopping_.load();
        const double until = last ? endSeconds_ : now_() - ToneTimeline::kHoldbackSeconds;
        for (;;) {
            const std::size_t count = renderLocked(until, block, kBlockSamples);
            if (count == 0) break;
            guard.unlock();
            const Written written = writeAll(block, count);
            guard.lock();
            if (written == Written::cutShort) return;
            if (written == Written::failed) {
                faulted_ = true;
                faultError_ = errorFromErrno(writeErrno_, RunTimeError::DeviceIoError);
                faultDetail_ = "Cannot write the tone stream " + path_ + ": " + std::strerror(writeErrno_);
                return;
            }
            if (written == Written::stalled) {
                faulted_ = true;
                faultError_ = RunTimeError::DeviceIoError;
                faultDetail_ = "The tone stream " + path_ + " has not been read for " +
                               std::to_string(kStallLimit.count()) + " s: its reader is stuck";
                return;
            }
        }
        if (last) return;
    }
}

RawToneOutput::Written RawToneOutput::writeAll(const std::int16_t* samples, std::size_t count) {
    const char* data = reinterpret_cast<const char*>(samples);
    std::size_t size = count * sizeof(std::int16_t);
    auto progress = std::chrono::steady_clock::now();
    while (size > 0) {
        const ssize_t done = ::write(fd_, data, size);
        if (done >= 0) {
            data += done;
            size -= static_cast<std::size_t>(done);
            progress = std::chrono::steady_clock::now();
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            writeErrno_ = errno;
            return Written::failed;
        }
        // The reader is behind: wait for room, at the end only until the
        // grace is over; a reader that takes nothing for long is stuck.
        const auto now = std::chrono::steady_clock::now();
        if (stopping_.load() && now >= giveUpAt_) return Written::cutShort;
        if (now - progress >= kStallLimit) return Written::stalled;
        pollfd room{fd_, POLLOUT, 0};
        (void)::poll(&room, 1, kPollMillis);
    }
    return Written::all;
}

}  // namespace lf::backend
