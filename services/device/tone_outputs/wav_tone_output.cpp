/*
 * Turns tone changes into the samples of a WAV file. apply notes a change in the timeline, and
 * renderUntil moves the samples that are due from the timeline to the file. With a clock a thread
 * does this rendering while the program runs; without one apply does it itself. lock_ keeps the
 * thread and the callers apart, and finish comes last, since it stops the thread and closes the
 * file.
 */
#include "services/device/tone_outputs/wav_tone_output.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "services/device/realtime.h"

namespace lf::backend {

namespace {

constexpr std::size_t kRenderChunk = 4096;
constexpr auto kCatchUpPeriod = std::chrono::milliseconds(200);

}  // namespace

WavToneOutput::WavToneOutput(const std::string& path, double startSeconds, std::function<double()> now,
                             const Site& site)
    : file_(path, kSampleRate, site), startSeconds_(startSeconds), now_(std::move(now)) {
    if (now_) thread_ = std::thread([this] { catchUp(); });
}

WavToneOutput::~WavToneOutput() {
    {
        std::lock_guard guard(lock_);
        // Set under the lock, so the thread cannot test it, miss the change and then sleep through
        // the wake-up.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void WavToneOutput::catchUp() {
    releaseTimingPin();
    std::unique_lock guard(lock_);
    // A timeout gives false and runs one pass; stopping_ gives true and ends the loop.
    while (!wake_.wait_for(guard, kCatchUpPeriod, [this] { return stopping_; })) {
        if (faulted_) continue;
        try {
            renderUntil(now_() - ToneTimeline::kHoldbackSeconds, Site::current());
        } catch (const ProgramError& e) {
            faulted_ = true;
            faultError_ = e.error();
            faultDetail_ = e.detail();
        }
    }
}

void WavToneOutput::renderUntil(double seconds, const Site& site) {
    std::int16_t chunk[kRenderChunk];
    // 10000 samples go out as 4096, 4096 and 1808.
    for (std::uint64_t left = timeline_.samplesBefore(startSeconds_, seconds); left > 0;) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kRenderChunk, left));
        timeline_.render(startSeconds_, chunk, count);
        file_.append(chunk, count, site);
        left -= count;
    }
}

void WavToneOutput::apply(double seconds, const ToneState& state, const Site& site) {
    std::lock_guard guard(lock_);
    // The thread has no caller to raise to, so its error surfaces here; faulted_ is not cleared,
    // and later changes raise it again.
    if (faulted_) raiseError(faultError_, faultDetail_, site);
    timeline_.note(seconds, state);
    if (!now_) renderUntil(seconds - ToneTimeline::kHoldbackSeconds, site);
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
        // No holdback here: no later change can alter these samples.
        if (!faulted_) renderUntil(seconds, Site::current());
    } catch (const ProgramError&) {
        // A full disk at the very end: keep what is written, complete the header.
    }
    file_.close();
}

}  // namespace lf::backend
