// The window's output commands, forwarded to the outputs that own DeckLink
// and NDI.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/outputs/player_outputs.hpp"
#include "app/player_view_model_internal.hpp"
#include "core/captured_audio_samples.hpp"
#include "core/review_frame_reference.hpp"
#include "platform/media/pixel_buffer.hpp"

namespace qel::app {

// ---- Forwards to the outputs ----

void PlayerViewModel::refreshDeckLinkDevices() { outputs_->refreshDeckLinkDevices(); }
// The index goes on exactly as given, with no range check at this level, so a negative or outdated
// one reaches the outputs too. The same holds for the mode, pixel format and connection values
// below.
void PlayerViewModel::selectDeckLinkDevice(std::int64_t index) { outputs_->selectDeckLinkDevice(index); }
void PlayerViewModel::enableDeckLinkOutput() { outputs_->enableDeckLinkOutput(); }
void PlayerViewModel::selectDisplayMode(std::int64_t index) { outputs_->selectDisplayMode(index); }
void PlayerViewModel::selectPixelFormat(std::int32_t pixelFormat) { outputs_->selectPixelFormat(pixelFormat); }
void PlayerViewModel::selectVideoConnection(std::int64_t connection) { outputs_->selectVideoConnection(connection); }
void PlayerViewModel::enableDeckLinkAutoConfig() { outputs_->enableDeckLinkAutoConfig(); }
void PlayerViewModel::setDeckLinkHDREnabled(bool enabled) { outputs_->setDeckLinkHDREnabled(enabled); }

// The generation and attempt name the pipeline the picture belongs to. They are not compared here
// but travel with the picture; startPlaybackPipeline stores the same kind of pair in the NDI
// output state when a sender is running.
void PlayerViewModel::deliverNDIVideoFrame(std::shared_ptr<platform::PixelBuffer> picture, platform::MediaTime pts,
                                           std::optional<core::ReviewFrameReference> reviewSource,
                                           std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  // Moving the picture passes on this call's reference without another count change; pts is passed
  // as it is.
  outputs_->deliverNDIVideoFrame(std::move(picture), pts, std::move(reviewSource), generation, std::move(attempt));
}

// The samples are taken by value and moved on, so a caller that moves them in avoids a copy of its
// own. As with pictures, the identity pair goes along unchecked.
void PlayerViewModel::deliverNDIAudio(core::CapturedAudioSamples samples, platform::MediaTime pts,
                                      std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  outputs_->deliverNDIAudio(std::move(samples), pts, generation, std::move(attempt));
}

}  // namespace qel::app
