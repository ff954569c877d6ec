// The view model's side of the audio road: its public audio names forwarded
// to PlayerAudioRoad, and the main-loop publications of what the road
// settles (the configuration with its meters, the speaker output's
// recovery, a DeckLink audio failure), each checked against the connection
// attempt, the pipeline, the audio identity and its gate.
//
// Threads: the forwarders run where their callers do (see the road); the
// publications on the main loop.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/audio_road/player_audio_road.hpp"
#include "app/base/is_current_revision.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/outputs/player_outputs.hpp"

namespace qel::app {

// The forwarders add no check of their own: the identity and revision go to the road as given, and
// it is there that they must be judged.
void PlayerViewModel::setAudioIdentity(std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  audioRoad_->setAudioIdentity(generation, attempt);
}

void PlayerViewModel::configureAudioOutput(std::optional<transport::NativePlaybackAudioConfiguration> configuration,
                                           std::optional<std::string> channelLayout, std::uint64_t generation,
                                           std::optional<platform::Uuid> attempt, std::uint64_t revision,
                                           std::optional<std::uint64_t> retryDeadlineNs, bool force) {
  audioRoad_->configureAudioOutput(std::move(configuration), std::move(channelLayout), generation, attempt, revision,
                                  retryDeadlineNs, force);
}

void PlayerViewModel::announceAudioStream(std::uint64_t generation, const std::optional<platform::Uuid>& attempt,
                                          std::uint64_t stream) {
  audioRoad_->announceAudioStream(generation, attempt, stream);
}

void PlayerViewModel::markAudioStreamDescribed(std::uint64_t generation, const std::optional<platform::Uuid>& attempt,
                                               std::uint64_t stream) {
  audioRoad_->markAudioStreamDescribed(generation, attempt, stream);
}

// The data and the extension data are spans, views of bytes the caller owns, so the caller must
// keep both buffers alive at least until this call returns.
void PlayerViewModel::ingestAudioPacket(std::span<const std::uint8_t> data, std::int64_t timestampUs,
                                        std::optional<std::span<const std::uint8_t>> extensionData,
                                        std::uint64_t generation, const std::optional<platform::Uuid>& attempt) {
  audioRoad_->ingestAudioPacket(data, timestampUs, extensionData, generation, attempt);
}

void PlayerViewModel::releaseAudioDecoders() { audioRoad_->releaseAudioDecoders(); }

// Builds the callbacks through which the road reaches the view model. They hold it weakly, so a
// stored callback neither keeps the view model alive nor touches it after its end. The view model
// must already be owned by a shared_ptr here: called from the constructor, weak_from_this would
// give an empty pointer and every callback would quietly do nothing.
PlayerAudioRoadPublications PlayerViewModel::audioRoadPublications() {
  const std::weak_ptr<PlayerViewModel> weakSelf = weak_from_this();
  return PlayerAudioRoadPublications{
      .configured =
          [weakSelf](AudioConfigurationPublication published) {
            // The locked pointer keeps the view model alive until all the steps below are done.
            const auto self = weakSelf.lock();
            if (!self) return;
            const auto generation = published.generation;
            const auto attempt = published.attempt;
            // The configuration goes first, so its message is settled before an output error is
            // reported or cleared for the same revision.
            self->publishAudioConfiguration(generation, attempt, published.revision, published.channels,
                                            published.programmeChannels, published.message);
            if (published.outputError)
              self->publishAudioError(*published.outputError, published.revision, generation, attempt, generation,
                                      attempt, published.revision);
            if (published.clearOutputError)
              self->clearAudioOutputUnavailableError(published.revision, generation, attempt, generation, attempt,
                                                     published.revision);
          },
      .outputRecovered =
          [weakSelf](std::uint64_t revision, std::uint64_t generation, std::optional<platform::Uuid> attempt) {
            if (const auto self = weakSelf.lock())
              self->clearAudioOutputUnavailableError(revision, generation, attempt, generation, attempt, revision);
          },
      .deckLinkAudioFailed =
          [weakSelf](std::uint64_t generation, std::optional<platform::Uuid> attempt,
                     std::shared_ptr<capture::DeckLinkOutputDevice> output, std::string text) {
            if (const auto self = weakSelf.lock())
              self->outputs().reportDeckLinkOutputError(generation, attempt, output, std::move(text));
          },
      .ndiPlayout = [weakSelf](std::uint64_t generation, const std::optional<platform::Uuid>& attempt)
          -> std::shared_ptr<media::ExternalVideoPlayout> {
        // This callback returns a value, so its caller must be ready for null, which is the answer
        // once the view model is gone.
        const auto self = weakSelf.lock();
        return self ? self->outputs().ndiPlayoutForAttempt(generation, attempt) : nullptr;
      },
  };
}

// ---- Publication ----

bool PlayerViewModel::audioPublicationIsCurrent(std::uint64_t pipelineGeneration,
                                                const std::optional<platform::Uuid>& pipelineAttempt,
                                                std::uint64_t audioGeneration,
                                                const std::optional<platform::Uuid>& audioAttempt,
                                                std::uint64_t audioRevision) {
  // Two empty optionals compare equal: with no active attempt, a publication that carries no
  // attempt passes here, and one that carries any attempt is refused.
  if (session().state().connectionAttemptLifecycle.activeAttemptID != pipelineAttempt) return false;
  // The generation is copied out and the video state released before the audio state is looked at,
  // so the two locks are not nested.
  const auto videoGeneration = videoState_.with([](PlayerVideoState& video) { return video.pipelineGeneration; });
  if (videoGeneration != pipelineGeneration) return false;
  // The member pointers pick the fields to compare with, which lets the same helper serve the
  // video state in the colour publications.
  return isCurrentRevision(audioRevision, audioGeneration, audioAttempt, audioState_,
                           &PlayerAudioState::audioPipelineGeneration, &PlayerAudioState::audioPipelineAttemptID,
                           &PlayerAudioState::audioConfigurationRevision);
}

void PlayerViewModel::publishAudioConfiguration(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                                std::uint64_t revision, std::int64_t channels,
                                                std::int64_t programmeChannels, std::optional<std::string> message) {
  // A stale publication leaves before either gate is touched, so it cannot hold back a current
  // one.
  if (!audioPublicationIsCurrent(generation, attempt, generation, attempt, revision)) return;
  auto& state = published();
  auto& main = mainState();
  // publishStreamAudioLabels passes its audio revision through this same gate. A refusal skips
  // only this block; the meters below are guarded by their own gate.
  if (main.audioConfigurationPublicationGate.admit(revision)) {
    state.audioChannelCount.set(channels);
    state.audioProgrammeChannelCount.set(programmeChannels);
    // A card that cannot take the new audio restarts in place.
    outputs_->restartDeckLinkForAudioChange();
    // Without a message, only an error that begins with the unsupported PCM prefix is cleared. An
    // error set by something else stays on show.
    if (message) {
      state.errorMessage.set(std::move(message));
    } else if (const auto& current = state.errorMessage.value();
               current && current->starts_with(kUnsupportedPCMMessagePrefix)) {
      state.errorMessage.set(std::nullopt);
    }
  }
  auto& meterGate = main.audioMeterPublicationGate;
  // Only a strictly newer revision resets the meters. With epoch 4 stored, revision 5 resets them
  // and stores 5; a second call with 5 finds 5 < 5 false and leaves the running readings alone.
  if (!meterGate.latest || meterGate.latest->epoch < revision) {
    meterGate.latest = media::OrderedPublicationToken{.epoch = revision, .sequence = 0};
    // A negative count is raised to 0 before the cast, since -1 as a size_t would ask for an
    // enormous vector. Six channels give six entries of -60 in each list, and 0 channels give
    // empty lists.
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(channels, 0));
    state.audioLevels.set(std::vector<float>(count, -60.0F));
    state.audioTruePeaks.set(std::vector<float>(count, -60.0F));
    state.lufsM.set(-120.0F);
    state.lufsS.set(-120.0F);
    state.phaseCorrelation.set(0.0F);
  }
}
}  // namespace qel::app
