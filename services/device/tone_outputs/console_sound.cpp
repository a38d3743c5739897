/*
 * Sounds tones on the PC speaker through a Linux console's KIOCSOUND ioctl. Opening tries the
 * given console paths in order and keeps the first that accepts a silent request; its descriptor
 * then serves every tone change until finish silences the speaker. A tone is refused when the
 * kernel's conversion from count to whole hertz and back would alter its count.
 */
#include "services/device/tone_outputs/console_sound.h"

#include <fcntl.h>
#include <linux/kd.h>

#include <cerrno>
#include <cstring>

namespace lf::backend {

namespace {

constexpr std::uint32_t kKernelTickRate = 1193182;  // the kernel's PIT_TICK_RATE
constexpr std::uint32_t kSpeakerLowestHz = 21;      // the speaker driver plays 21..32766 Hz
constexpr std::uint32_t kSpeakerHighestHz = 32766;

class ConsoleSound : public ToneOutput {
public:
    ConsoleSound(DeviceFile file, DeviceFiles& files, std::string path)
        : file_(std::move(file)), files_(files), path_(std::move(path)) {}

    void apply(double, const ToneState& state, const Site& site) override {
        unsigned long argument = 0;
        if (state.sounding) {
            // Checked before the ioctl, so a refused count leaves the speaker as it was.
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
            raiseError(RunTimeError::DeviceIoError,
                       path_ + ": KIOCSOUND: " + std::strerror(-result) + "; use LF_TONE=audio or port access", site);
        }
    }

    int guardianSilenceFd() const override { return file_.fd(); }

    std::string describe() const override { return "(console " + path_ + ")"; }

    void finish(double) noexcept override {
        // The open check makes a repeated finish harmless; the result is dropped because nothing
        // may be thrown here.
        if (file_.isOpen()) (void)files_.ioctlValue(file_.fd(), KIOCSOUND, 0);
        file_.reset();
    }

private:
    DeviceFile file_;
    // Held by reference, so it must outlive this object.
    DeviceFiles& files_;
    std::string path_;
};

}  // namespace

// Both divisions truncate, so low tones often miss their count: 1193 gives 1000 Hz and 1193 again,
// but 20000 gives 59 Hz and then 20223. Counts outside 37 to 56818 fall beyond the speaker's range
// and return 0, as does 0 itself.
std::uint32_t consoleSoundCount(std::uint32_t divisor) {
    if (divisor == 0) return 0;
    const std::uint32_t hertz = kKernelTickRate / divisor;
    if (hertz < kSpeakerLowestHz || hertz > kSpeakerHighestHz) return 0;
    return kKernelTickRate / hertz;
}

// Tests only that a console opens, without KIOCSOUND, so openConsoleSound may still reject the
// path returned. On success whyNot keeps the failures of earlier paths.
std::string lookConsoleSound(DeviceFiles& files, const std::vector<std::string>& consoles, std::string& whyNot) {
    whyNot.clear();
    for (const auto& path : consoles) {
        const int fd = files.openConsole(path, O_WRONLY | O_NOCTTY);
        if (fd < 0) {
            whyNot += (whyNot.empty() ? "" : ", ") + path + ": " + std::strerror(-fd);
            continue;
        }
        files.close(fd);
        return path;
    }
    return {};
}

std::unique_ptr<ToneOutput> openConsoleSound(DeviceFiles& files, const std::vector<std::string>& consoles,
                                             std::string& whyNot) {
    whyNot.clear();
    for (const auto& path : consoles) {
        const int fd = files.openConsole(path, O_WRONLY | O_NOCTTY);
        if (fd < 0) {
            whyNot += (whyNot.empty() ? "" : ", ") + path + ": " + std::strerror(-fd);
            continue;
        }
        // Takes over the descriptor before the probe, so moving on to the next path does not leak
        // it.
        DeviceFile file(files, fd);
        // A silent KIOCSOUND tells whether this is a virtual console that
        // lets us sound the speaker.
        if (const int result = files.ioctlValue(fd, KIOCSOUND, 0); result < 0) {
            whyNot += (whyNot.empty() ? "" : ", ") + path + ": " + std::strerror(-result);
            continue;
        }
        return std::make_unique<ConsoleSound>(std::move(file), files, path);
    }
    return nullptr;
}

}  // namespace lf::backend
