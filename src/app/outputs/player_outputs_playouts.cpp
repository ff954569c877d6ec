// The external playouts of the current pipeline: the DeckLink and the NDI
// taps on the presenter, each made again when its output starts or a
// pipeline starts with the output on, and bound to that pipeline's
// (generation, attempt) for every delivery.
//
// Threads: installation on the main loop; the deliveries on the playout's
// queues, each holding the owner (so the publisher outlives it) and then
// the outputs while it runs.
#include <memory>
#include <optional>
#include <utility>

#include "app/base/app_lock_ranks.hpp"
#include "app/base/player_published_state.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/outputs/player_publisher.hpp"
#include "app/video_road/player_video_state.hpp"
#include "core/captured_audio_samples.hpp"
#include "core/review_frame_reference.hpp"
#include "media/external_video_playout.hpp"
#include "media/video_presenter.hpp"

namespace qel::app {

void PlayerOutputs::installDeckLinkExternalPlayout() { installExternalPlayout(false); }

void PlayerOutputs::installNDIExternalPlayout() { installExternalPlayout(true); }

void PlayerOutputs::installExternalPlayout(bool ndi) {
  assertOnMainLoop();
  const auto clock = links_.publisher.externalPlaybackClock();
  const auto [generation, attempt] = links_.video.with(
      [](PlayerVideoState& video) { return std::pair(video.pipelineGeneration, video.pipelineAttemptID); });
  if (!clock || !attempt) return;
  const std::weak_ptr<PlayerOutputs> weakSelf = weak_from_this();
  const std::weak_ptr<const void> weakOwner = links_.owner;
  media::ExternalVideoPlayout::VideoDelivery deliverVideo =
      [weakOwner, weakSelf, generation, attempt, ndi](media::ExternalVideoPlayout::Picture picture,
                                                      platform::MediaTime pts,
                                                      std::optional<core::ReviewFrameReference> reviewSource) {
        const auto owner = weakOwner.lock();
        const auto self = owner ? weakSelf.lock() : nullptr;
        if (!self) return;
        if (ndi)
          self->deliverNDIVideoFrame(std::move(picture), pts, std::move(reviewSource), generation, attempt);
        else
          self->deliverDeckLinkVideoFrame(std::move(picture), pts, std::move(reviewSource), generation, attempt);
      };
  media::ExternalVideoPlayout::AudioDelivery deliverAudio;
  double audioDelay = 0;
  if (ndi) {
    deliverAudio = [weakOwner, weakSelf, generation, attempt](core::CapturedAudioSamples samples,
                                                              platform::MediaTime pts) {
      const auto owner = weakOwner.lock();
      const auto self = owner ? weakSelf.lock() : nullptr;
      if (self) self->deliverNDIAudio(std::move(samples), pts, generation, attempt);
    };
    audioDelay = links_.publisher.published().requestedAudioDelayMs.value();
  }
  auto playout =
      media::ExternalVideoPlayout::create(clock, std::move(deliverAudio), std::move(deliverVideo), audioDelay);
  assertNoViewModelLockHeld();
  auto replaced = links_.presenter.setTap(ndi ? media::VideoPresenter::Tap::ndi : media::VideoPresenter::Tap::deckLink,
                                          std::move(playout));
  // Its stop waits for a delivery in flight, and deliveries take the
  // presenter's and the video lock: only now, with no lock held.
  if (replaced) replaced->stop();
}

}  // namespace qel::app
