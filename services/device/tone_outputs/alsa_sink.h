// The sound card through ALSA, when the build has it.
#pragma once

#include <memory>
#include <string>

#include "services/device/tone_outputs/audio_tone_output.h"

namespace lf::backend {

#ifdef LF_HAVE_ALSA
/// The ALSA playback device `device` ("default" when empty) at 48 kHz mono;
/// nullptr, the reason in `whyNot` and the errno in `error` when it does not
/// open.
std::unique_ptr<AudioSink> openAlsaSink(const std::string& device, std::string& whyNot, int& error);
#endif

}  // namespace lf::backend
