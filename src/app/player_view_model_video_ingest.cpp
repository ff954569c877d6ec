// The view model's side of the video road: the road's main-loop callbacks
// and the external playout installers.
#include <utility>

#include "app/base/app_lock_ranks.hpp"
#include "app/base/color_revision_attachments.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/base/task_launch.hpp"
#include "app/color_configuration_labels.hpp"
#include "app/video_road/player_video_road.hpp"
#include "media/external_video_playout.hpp"
#include "media/video_presenter.hpp"

namespace qel::app {

void PlayerViewModel::connectVideoRoad() {
  const std::weak_ptr<PlayerViewModel> weakSelf = weak_from_this();
  videoRoad_->connect(PlayerVideoRoad::Owner{
      .requestKeyframe =
          [weakSelf](const std::string& reason) {
            if (const auto self = weakSelf.lock()) self->sendDecodeRecoveryKeyframeRequest(reason);
          },
      .decodedFormat =
          [weakSelf](const DecodedFormatRecord& record) {
            if (const auto self = weakSelf.lock()) self->publishDecodedFormatEvidence(record);
          },
      .detectedTransfer =
          [weakSelf](std::uint64_t revision, std::uint64_t generation, std::optional<platform::Uuid> attempt,
                     color::TransferFunction transfer) {
            if (const auto self = weakSelf.lock())
              self->publishDetectedTransfer(revision, generation, std::move(attempt), transfer);
          },
      .decodeError =
          [weakSelf](const std::optional<platform::Uuid>& attempt, const std::string& description) {
            if (const auto self = weakSelf.lock()) self->reportDecodeError(attempt, description);
          },
      .undecodableStream =
          [weakSelf](std::uint64_t generation, std::optional<platform::Uuid> attempt, codecs::DecoderCodec codec,
                     bool sessionCreationFailed) {
            if (const auto self = weakSelf.lock())
              self->evaluateUndecodableStream(generation, std::move(attempt), codec, sessionCreationFailed);
          },
      .pipelineReset =
          [weakSelf](std::uint64_t, const std::optional<platform::Uuid>&) {
            if (const auto self = weakSelf.lock()) self->applyRendererColorSettings();
          },
      .colourResolved =
          [weakSelf](std::uint64_t revision, std::uint64_t generation, std::optional<platform::Uuid> attempt,
                     const color::ColorConfiguration& resolved) {
            const auto self = weakSelf.lock();
            if (!self) return;
            const bool isHDR =
                resolved.transfer == color::TransferFunction::pq || resolved.transfer == color::TransferFunction::hlg;
            self->publishColorStateLabels(revision, generation, std::move(attempt), isHDR,
                                          colorConfigurationLabels(resolved));
          },
  });
}

void PlayerViewModel::installDeckLinkExternalPlayout() { installExternalPlayout(false); }

void PlayerViewModel::installNDIExternalPlayout() { installExternalPlayout(true); }

void PlayerViewModel::installExternalPlayout(bool ndi) {
  const auto clock = mainState().externalPlaybackClock;
  const auto [generation, attempt] = videoState_.with(
      [](PlayerVideoState& video) { return std::pair(video.pipelineGeneration, video.pipelineAttemptID); });
  if (!clock || !attempt) return;
  const std::weak_ptr<PlayerViewModel> weakSelf = weak_from_this();
  media::ExternalVideoPlayout::VideoDelivery deliverVideo =
      [weakSelf, generation, attempt, ndi](media::ExternalVideoPlayout::Picture picture, platform::MediaTime pts,
                                           std::optional<core::ReviewFrameReference> reviewSource) {
        const auto self = weakSelf.lock();
        if (!self) return;
        if (ndi)
          self->deliverNDIVideoFrame(std::move(picture), pts, std::move(reviewSource), generation, attempt);
        else
          self->outputs().deliverDeckLinkVideoFrame(std::move(picture), pts, std::move(reviewSource), generation,
                                                    attempt);
      };
  media::ExternalVideoPlayout::AudioDelivery deliverAudio;
  double audioDelay = 0;
  if (ndi) {
    deliverAudio = [weakSelf, generation, attempt](core::CapturedAudioSamples samples, platform::MediaTime pts) {
      if (const auto self = weakSelf.lock()) self->deliverNDIAudio(std::move(samples), pts, generation, attempt);
    };
    audioDelay = published().requestedAudioDelayMs.value();
  }
  auto playout =
      media::ExternalVideoPlayout::create(clock, std::move(deliverAudio), std::move(deliverVideo), audioDelay);
  assertNoViewModelLockHeld();
  auto replaced = videoRoad_->presenter().setTap(ndi ? media::VideoPresenter::Tap::ndi : media::VideoPresenter::Tap::deckLink,
                                                 std::move(playout));
  // Its stop waits for a delivery in flight, and deliveries take the
  // presenter's and the video lock: only now, with no lock held.
  if (replaced) replaced->stop();
}

}  // namespace qel::app
