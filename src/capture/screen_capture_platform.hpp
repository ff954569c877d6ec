// The display-capture service screen sources use when none is given: the
// X server of $DISPLAY, with pictures resized by the shared frame processor
// and the machine's sound from the monitor of the sound server's default
// output.
#pragma once

#include <memory>

#include "platform/audio/audio_capture_backend.hpp"
#include "platform/screen/x11_screen_capture_port.hpp"

namespace qel::capture {

std::shared_ptr<platform::screen::ScreenCapturePort> defaultScreenCapturePort();

// Resizes 'BGRA' and 'l10r' pictures, keeping their format and attachments.
platform::screen::FrameScaler screenFrameScaler();

// Records the monitor of the default output as 32-bit float, each block's
// bytes handed on as delivered (a planar block stays planar).
platform::screen::SystemAudioTapFactory systemAudioTapFactory(
    std::shared_ptr<platform::audio::AudioCaptureBackend> backend);

}  // namespace qel::capture
