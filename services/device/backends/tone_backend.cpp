/*
 * Follows the port writes that program the speaker tone and passes each change of the resulting
 * state to an output. The backend takes a write under its lock, lets the decoder update the count
 * and speaker bits, and calls the output only if the state differs. One output is built here, the
 * console's KIOCSOUND ioctl, which works in whole hertz and so cannot give every count. Shutdown
 * finishes the output once, and no apply reaches it afterwards.
 */
#include "services/device/backends/tone_backend.h"

#include <fcntl.h>
#include <linux/kd.h>

#include <cerrno>
#include <cstring>

#include "services/device/clock.h"

namespace lf::backend {

namespace {

constexpr int kChannel2 = 2;
constexpr std::uint8_t kSpeakerGate = 0x01;  // port 61h bit 0: timer 2 gate
constexpr std::uint8_t kSpeakerData = 0x02;  // port 61h bit 1: speaker data enable
constexpr std::uint32_t kFullCount = 65536;  // a count of 0
constexpr std::uint32_t kKernelTickRate = 1193182;  // the kernel's PIT_TICK_RATE
constexpr std::uint32_t kSpeakerLowestHz = 21;      // the speaker driver plays 21..32766 Hz
constexpr std::uint32_t kSpeakerHighestHz = 32766;

class ConsoleSound : public ToneOutput {
public:
    ConsoleSound(DeviceFile file, DeviceFiles& files, std::string path)
        : file_(std::move(file)), files_(files), path_(std::move(path)) {}

    void apply(double, const ToneState& state, const Site& site) override {
        // Zero silences the speaker, so a state that is not sounding needs no check of its
        // divisor.
        unsigned long argument = 0;
        if (state.sounding) {
            const std::uint32_t made = consoleSoundCount(state.divisor);
            if (made != state.divisor) {
                // A different count is a different reference and so a
                // different transmitter frequency: say so, do not go on.
                raiseError(RunTimeError::DeviceUnavailable,
                           "KIOCSOUND cannot make count " + std::to_string(state.divisor) +
                               (made ? " (gives " + std::to_string(made) + ")" : " (silent)") +
                               "; use LF_TONE=audio or port access",
                           site);
            }
            argument = state.divisor;
        }
        if (const int result = files_.ioctlValue(file_.fd(), KIOCSOUND, argument); result < 0) {
            raiseError(RunTimeError::DeviceIoError, path_ + ": KIOCSOUND: " + std::strerror(-result), site);
        }
    }

    int guardianSilenceFd() const override { return file_.fd(); }

    void finish(double) noexcept override {
        // The ioctl needs the open descriptor, so silence comes before the reset. Its result is
        // dropped because nothing may be raised here.
        if (file_.isOpen()) (void)files_.ioctlValue(file_.fd(), KIOCSOUND, 0);
        file_.reset();
    }

private:
    DeviceFile file_;
    DeviceFiles& files_;
    std::string path_;
};

}  // namespace

bool Timer2Decoder::write(std::uint16_t address, std::uint8_t value) {
    const ToneState before = state();
    if (address == port::kTimerControl) {
        const TimerControlWord word = decodeTimerControl(value);
        if (word.channel != kChannel2 || !word.programs()) return false;  // a latch leaves the count alone
        // Programming leaves divisor_ as it was: the state keeps the old count until a new one is
        // complete, and this write reports no change.
        count_.program(word.access);
    } else if (address == port::kTimer2) {
        // With two-byte access a count of 1000 (0x03E8) arrives as E8, which yields nothing yet,
        // then 03, which completes it.
        const auto count = count_.load(value);
        if (!count) return false;  // the count loads with its high byte
        divisor_ = *count == 0 ? kFullCount : *count;
    } else if (address == port::kSpeaker) {
        speakerPort_ = value;
    }
    // Repeating the same count, or changing other bits of port 61h, gives false, so the output is
    // not called again.
    return !(state() == before);
}

ToneState Timer2Decoder::state() const {
    ToneState state;
    state.divisor = divisor_;
    // Needs a loaded count and both bits: 0x03 on port 61h sounds, 0x01 or 0x02 alone does not.
    state.sounding = divisor_ != 0 && (speakerPort_ & kSpeakerGate) && (speakerPort_ & kSpeakerData);
    return state;
}

ToneBackend::ToneBackend(std::unique_ptr<ToneOutput> output) : output_(std::move(output)) {}

ToneBackend::~ToneBackend() { shutdown(); }

bool ToneBackend::handles(std::uint16_t address) const {
    return address == port::kTimer2 || address == port::kTimerControl || address == port::kSpeaker;
}

void ToneBackend::write(std::uint16_t address, std::uint8_t value, const Site& site) {
    std::lock_guard guard(lock_);
    // The decoder comes first in the condition, so it follows writes even after shutdown and read
    // still answers the last speaker byte.
    if (decoder_.write(address, value) && !finished_) output_->apply(programSeconds(), decoder_.state(), site);
}

std::uint8_t ToneBackend::read(std::uint16_t) {
    std::lock_guard guard(lock_);
    return decoder_.speakerPort();
}

void ToneBackend::shutdown() noexcept {
    std::lock_guard guard(lock_);
    // The destructor calls shutdown too; the flag keeps finish from running twice.
    if (finished_) return;
    finished_ = true;
    output_->finish(programSeconds());
}

GuardedWrite ToneBackend::guardedWrite(std::uint16_t address, std::uint8_t value, const Site&) {
    std::lock_guard guard(lock_);
    // Describes the write without doing it. Only port 61h, on an unfinished output with a
    // descriptor to silence, becomes more than a trace entry.
    GuardedWrite write{GuardedWrite::Way::TraceOnly, address, value, value};
    if (address == port::kSpeaker && !finished_ && output_->guardianSilenceFd() >= 0) {
        write.way = GuardedWrite::Way::ConsoleSilence;
        write.fd = output_->guardianSilenceFd();
    }
    return write;
}

std::uint32_t consoleSoundCount(std::uint32_t divisor) {
    if (divisor == 0) return 0;
    // Both divisions drop the fraction. Count 3000 gives 397 Hz and comes back as 3005, while 1000
    // gives 1193 Hz and returns as 1000. Count 60000 gives 19 Hz, below the range, hence 0.
    const std::uint32_t hertz = kKernelTickRate / divisor;
    if (hertz < kSpeakerLowestHz || hertz > kSpeakerHighestHz) return 0;
    return kKernelTickRate / hertz;
}

std::unique_ptr<ToneOutput> openConsoleSound(DeviceFiles& files, const std::vector<std::string>& consoles,
                                             std::string& whyNot) {
    whyNot.clear();
    for (const auto& path : consoles) {
        const int fd = files.open(path, O_WRONLY | O_NOCTTY);
        if (fd < 0) {
            whyNot += (whyNot.empty() ? "" : ", ") + path + ": " + std::strerror(-fd);
            continue;
        }
        // Owns the descriptor from here on, so a console that refuses the ioctl is let go when the
        // loop continues.
        DeviceFile file(files, fd);
        // A silent KIOCSOUND tells whether this is a virtual console that
        // lets us sound the speaker.
        if (const int result = files.ioctlValue(fd, KIOCSOUND, 0); result < 0) {
            whyNot += (whyNot.empty() ? "" : ", ") + path + ": " + std::strerror(-result);
            continue;
        }
        // On success whyNot may still list the consoles that failed before this one; the returned
        // pointer tells the result.
        return std::make_unique<ConsoleSound>(std::move(file), files, path);
    }
    return nullptr;
}

}  // namespace lf::backend
