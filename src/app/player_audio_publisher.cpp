/*
 * Carries what the audio road settles into the published state and drops what belongs to an
 * earlier connection or configuration. The road calls the functions from roadPublications(), and
 * those that publish audio state make a publisher for that one call. A configuration goes through
 * publishConfiguration(), which passes its error line on to publishError() or
 * clearOutputUnavailableError(). isCurrent() decides whether a publication still belongs to the
 * running pipeline, and the view model's gates decide its order. admitPipeline() and tearDown()
 * move gates forward themselves, so that late arrivals from before them are refused.
 */
#include "app/player_audio_publisher.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/base/is_current_revision.hpp"
#include "app/base/task_launch.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/player_view_model_internal.hpp"
#include "media/external_video_playout.hpp"
#include "media/video_presenter.hpp"

namespace qel::app {

// Each callback locks the view model for the length of its call and does nothing, or answers null,
// once it has gone. The road can therefore outlive the view model without keeping it alive.
PlayerAudioRoadPublications PlayerAudioPublisher::roadPublications() {
  const std::weak_ptr<PlayerViewModel> weakModel = model_.weak_from_this();
  return PlayerAudioRoadPublications{
      .configured =
          [weakModel](AudioConfigurationPublication published) {
            if (const auto model = weakModel.lock())
              PlayerAudioPublisher(*model).publishConfiguration(std::move(published));
          },
      .outputRecovered =
          [weakModel](std::uint64_t revision, std::uint64_t generation, std::optional<platform::Uuid> attempt) {
            // Pipeline and audio share one identity here, so generation and attempt are passed
            // twice; the revision serves as the error gate's sequence as well.
            if (const auto model = weakModel.lock())
              PlayerAudioPublisher(*model).clearOutputUnavailableError(revision, generation, attempt, generation,
                                                                       attempt, revision);
          },
      .deckLinkAudioFailed =
          [weakModel](std::uint64_t generation, std::optional<platform::Uuid> attempt,
                      std::shared_ptr<capture::DeckLinkOutputDevice> output, std::string text) {
            if (const auto model = weakModel.lock())
              model->outputs().reportDeckLinkOutputError(generation, attempt, output, std::move(text));
          },
      .ndiPlayout = [weakModel](std::uint64_t generation, const std::optional<platform::Uuid>& attempt)
          -> std::shared_ptr<media::ExternalVideoPlayout> {
        const auto model = weakModel.lock();
        return model ? model->outputs().ndiPlayoutForAttempt(generation, attempt) : nullptr;
      },
      .ndiAudioDelay =
          [weakModel](double milliseconds) {
            const auto model = weakModel.lock();
            if (!model) return;
            // There may be no NDI tap, in which case the delay is not applied anywhere.
            if (auto ndi = model->videoRoad().presenter().tap(media::VideoPresenter::Tap::ndi))
              ndi->setAudioDelay(milliseconds);
          },
  };
}

// The attempt, the video pipeline's generation and the audio identity with its revision must all
// match. The answer holds for the moment of the call, so callers ask right before they publish.
bool PlayerAudioPublisher::isCurrent(std::uint64_t pipelineGeneration,
                                     const std::optional<platform::Uuid>& pipelineAttempt,
                                     std::uint64_t audioGeneration, const std::optional<platform::Uuid>& audioAttempt,
                                     std::uint64_t audioRevision) {
  if (model_.session().state().connectionAttemptLifecycle.activeAttemptID != pipelineAttempt) return false;
  // The generation is copied out so that the video state lock is free again before the audio state
  // is read below.
  const auto videoGeneration =
      model_.videoRoad().state().with([](PlayerVideoState& video) { return video.pipelineGeneration; });
  if (videoGeneration != pipelineGeneration) return false;
  return isCurrentRevision(audioRevision, audioGeneration, audioAttempt, model_.audioRoad().state(),
                           &PlayerAudioState::audioPipelineGeneration, &PlayerAudioState::audioPipelineAttemptID,
                           &PlayerAudioState::audioConfigurationRevision);
}

// The channel counts, the meters and the error line are settled separately: each has its own gate,
// so one being up to date does not hold back the others.
void PlayerAudioPublisher::publishConfiguration(AudioConfigurationPublication publication) {
  const auto generation = publication.generation;
  const auto attempt = publication.attempt;
  const auto revision = publication.revision;
  if (isCurrent(generation, attempt, generation, attempt, revision)) {
    auto& state = model_.published();
    auto& main = model_.mainState();
    if (main.audioConfigurationPublicationGate.admit(revision)) {
      state.audioChannelCount.set(publication.channels);
      state.audioProgrammeChannelCount.set(publication.programmeChannels);
      // A card that cannot take the new audio restarts in place.
      model_.outputs().restartDeckLinkForAudioChange();
      // A configuration without a message removes only an earlier unsupported PCM text; an error
      // from elsewhere stays on the line.
      if (publication.message) {
        state.errorMessage.set(std::move(publication.message));
      } else if (const auto& current = state.errorMessage.value();
                 current && current->starts_with(kUnsupportedPCMMessagePrefix)) {
        state.errorMessage.set(std::nullopt);
      }
    }
    auto& meterGate = main.audioMeterPublicationGate;
    // Only the epoch is compared, so meters that already run for this revision are not reset. With
    // the gate at epoch 7, revision 7 changes nothing, while revision 8 moves it to sequence 0 of
    // epoch 8 and resets the meters.
    if (!meterGate.latest || meterGate.latest->epoch < revision) {
      meterGate.latest = media::OrderedPublicationToken{.epoch = revision, .sequence = 0};
      // A negative count becomes 0 before the cast, which would otherwise turn -1 into an enormous
      // size. Six channels give six levels and six peaks at -60.
      const auto count = static_cast<std::size_t>(std::max<std::int64_t>(publication.channels, 0));
      state.audioLevels.set(std::vector<float>(count, -60.0F));
      state.audioTruePeaks.set(std::vector<float>(count, -60.0F));
      state.lufsM.set(-120.0F);
      state.lufsS.set(-120.0F);
      state.phaseCorrelation.set(0.0F);
    }
  }
  // Outside the check above because both calls check the identity again and pass the error gate.
  if (publication.outputError)
    publishError(std::move(*publication.outputError), revision, generation, attempt, generation, attempt, revision);
  if (publication.clearOutputError)
    clearOutputUnavailableError(revision, generation, attempt, generation, attempt, revision);
}

void PlayerAudioPublisher::publishError(std::string message, std::uint64_t sequence, std::uint64_t pipelineGeneration,
                                        std::optional<platform::Uuid> pipelineAttempt, std::uint64_t audioGeneration,
                                        std::optional<platform::Uuid> audioAttempt, std::uint64_t audioRevision) {
  // Identity first, gate second: a stale message must not use up a sequence number that a current
  // one still needs.
  if (!isCurrent(pipelineGeneration, pipelineAttempt, audioGeneration, audioAttempt, audioRevision)) return;
  if (!model_.mainState().audioErrorPublicationGate.admit(sequence)) return;
  model_.published().errorMessage.set(std::move(message));
}

void PlayerAudioPublisher::clearOutputUnavailableError(std::uint64_t sequence, std::uint64_t pipelineGeneration,
                                                       std::optional<platform::Uuid> pipelineAttempt,
                                                       std::uint64_t audioGeneration,
                                                       std::optional<platform::Uuid> audioAttempt,
                                                       std::uint64_t audioRevision) {
  if (!isCurrent(pipelineGeneration, pipelineAttempt, audioGeneration, audioAttempt, audioRevision)) return;
  // Errors and clears go through one gate, so a late clear cannot wipe an error with a higher
  // sequence.
  if (!model_.mainState().audioErrorPublicationGate.admit(sequence)) return;
  auto& error = model_.published().errorMessage;
  if (error.value() && error.value()->starts_with(kAudioOutputUnavailableMarker)) error.set(std::nullopt);
}

// The meter lists become empty here, unlike in publishConfiguration(), which fills one silent
// entry for each channel.
void PlayerAudioPublisher::clearPublishedAudio() {
  auto& state = model_.published();
  state.audioChannelCount.set(0);
  state.audioProgrammeChannelCount.set(0);
  state.audioLevels.set({});
  state.audioTruePeaks.set({});
  state.lufsM.set(-120.0F);
  state.lufsS.set(-120.0F);
  state.phaseCorrelation.set(0);
}

void PlayerAudioPublisher::admitPipeline(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                         std::uint64_t audioRevision) {
  auto& main = model_.mainState();
  // The result is not needed: the call is made only to move the gate to this revision.
  main.audioConfigurationPublicationGate.admit(audioRevision);
  const media::OrderedPublicationToken meterStart{audioRevision, 0};
  // The gate is moved only forward; one that already stands at or beyond the new start is left
  // alone.
  if (!main.audioMeterPublicationGate.latest || *main.audioMeterPublicationGate.latest < meterStart)
    main.audioMeterPublicationGate.latest = meterStart;

  clearPublishedAudio();
  launchIsolatedTask(
      *model_.runtime().mainLoop, [weakModel = model_.weak_from_this(), generation, attempt, audioRevision] {
        const auto model = weakModel.lock();
        // The identity is checked when the task runs, because another pipeline may have started
        // since it was launched. The error gate is not involved: the text's marker decides what is
        // cleared.
        if (!model || !PlayerAudioPublisher(*model).isCurrent(generation, attempt, generation, attempt, audioRevision))
          return;
        auto& error = model->published().errorMessage;
        if (error.value() && error.value()->starts_with(kAudioOutputUnavailableMarker)) error.set(std::nullopt);
      });
}

void PlayerAudioPublisher::tearDown() {
  // The road goes first because its teardown returns the revision that the three gates are then
  // moved to.
  const auto revision = model_.audioRoad().tearDown();
  auto& main = model_.mainState();
  main.audioConfigurationPublicationGate.admit(revision);
  if (!main.audioMeterPublicationGate.latest || main.audioMeterPublicationGate.latest->epoch < revision)
    main.audioMeterPublicationGate.latest = media::OrderedPublicationToken{revision, 0};
  // Error sequences are audio revisions as well, so this also holds back errors from before the
  // teardown.
  main.audioErrorPublicationGate.admit(revision);
  clearPublishedAudio();
}

}  // namespace qel::app
