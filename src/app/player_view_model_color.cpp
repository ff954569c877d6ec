// The colour state of the playing stream: stream descriptions and colour
// messages accepted by revision, the resolved configuration stored and
// stamped, and every main-loop publication behind the connection attempt,
// the pipeline identity and its publication gate.
#include <string>
#include <utility>

#include "app/color_configuration_labels.hpp"
#include "app/base/is_current_revision.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/base/task_launch.hpp"
#include "codecs/decoder_vocabulary.hpp"

namespace qel::app {

namespace {

// PQ and HLG count as HDR; every other transfer function is treated as not HDR.
bool colorTransferIsHDR(color::TransferFunction transfer) {
  return transfer == color::TransferFunction::pq || transfer == color::TransferFunction::hlg;
}

}  // namespace

// Gives a new stream description its two revisions, stream first and receipt second. From stream 3
// and receipt 8 the caller gets {4, 9}, and a colour publication still holding receipt 8 is then
// refused. For a pipeline that is no longer current it returns nothing and leaves both counters as
// they were.
std::optional<std::pair<std::uint64_t, std::uint64_t>> PlayerViewModel::acceptStreamMetadataRevision(
    std::uint64_t generation, const std::optional<platform::Uuid>& attempt) {
  const auto accepted =
      videoState_.with([&](PlayerVideoState& video) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
        if (!video.isPipeline(generation, attempt)) return std::nullopt;
        return std::pair{++video.streamMetadataRevision, ++video.colorMetadataReceiptRevision};
      });
  if (!accepted) return std::nullopt;
  // Not nested in the video state lock: the audio state ranks below it.
  audioState_.with([&](PlayerAudioState& audio) {
    // The audio side may be on another identity than the video. Its revision is then left alone,
    // but the description stays accepted.
    if (audio.audioPipelineGeneration != generation || audio.audioPipelineAttemptID != attempt) return;
    // Another description may be accepted between the two locks. If 5 is already recorded when
    // this one brings 4, the maximum keeps 5.
    audio.latestAudioMetadataRevision = std::max(audio.latestAudioMetadataRevision, accepted->first);
  });
  return accepted;
}

void PlayerViewModel::ingestColorMetadata(std::optional<color::ColorConfiguration> configuration,
                                          std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  const auto receipt = videoState_.with([&](PlayerVideoState& video) -> std::optional<std::uint64_t> {
    if (!video.isPipeline(generation, attempt)) return std::nullopt;
    // Only the receipt revision moves. The stream revision stays, so a stream description waiting
    // for the main loop is not made stale by a colour message.
    return ++video.colorMetadataReceiptRevision;
  });
  if (!receipt) return;
  // The newest arrival wins: a description or message accepted meanwhile
  // moved the receipt revision on, and this one then changes nothing.
  publishColorState(std::move(configuration), generation, std::move(attempt), 0, true, *receipt, false);
}

// The strict form, for callers holding both revisions from acceptStreamMetadataRevision: if either
// has moved on, nothing is stored and the result is empty.
std::optional<color::ColorConfiguration> PlayerViewModel::publishColorState(
    std::optional<color::ColorConfiguration> configuration, std::uint64_t generation,
    std::optional<platform::Uuid> attempt, std::uint64_t streamRevision, std::uint64_t receiptRevision) {
  return publishColorState(std::move(configuration), generation, std::move(attempt), streamRevision, false,
                           receiptRevision, false);
}

// Resolves and stores the colour state under the video lock, then posts its labels to the main
// loop. The result is the resolved configuration, or empty when the call is stale or there is
// nothing to resolve. A revision whose ignore flag is set is not looked at, which is why
// ingestColorMetadata can pass 0 for the stream.
std::optional<color::ColorConfiguration> PlayerViewModel::publishColorState(
    std::optional<color::ColorConfiguration> configuration, std::uint64_t generation,
    std::optional<platform::Uuid> attempt, std::uint64_t streamRevision, bool ignoreStreamRevision,
    std::uint64_t receiptRevision, bool ignoreReceiptRevision) {
  struct Outcome {
    color::ColorConfiguration resolved;
    bool isHDR = false;
    std::uint64_t revision = 0;
  };
  // Checks and writes share one lock, so no newer arrival can be accepted between them and then be
  // overwritten by this older one.
  const auto outcome = videoState_.with([&](PlayerVideoState& video) -> std::optional<Outcome> {
    if (!video.isPipeline(generation, attempt)) return std::nullopt;
    if (!ignoreStreamRevision && video.streamMetadataRevision != streamRevision) return std::nullopt;
    if (!ignoreReceiptRevision && video.colorMetadataReceiptRevision != receiptRevision) return std::nullopt;
    // With no configuration given, the last stored one is resolved again under the present
    // override.
    const auto& source = configuration ? configuration : video.sourceAutoColorConfig;
    auto resolved = media::apply(video.sourceColorOverrideForCallback, source);
    // Up to this point nothing has been written, so a failed resolution leaves the former colour
    // state whole.
    if (!resolved) return std::nullopt;
    video.receivedColorConfig = resolved;
    if (configuration) {
      // The stream's own configuration is kept here, not the overridden result, so a later change
      // of override starts again from the source.
      video.sourceAutoColorConfig = configuration;
      scopeSignal_->updateScopeSignal(*configuration);  // video state, then scope
    }
    const bool isHDR = colorTransferIsHDR(resolved->transfer);
    video.lastDetectedTransfer = resolved->transfer;
    ++video.colorRevisionPolicy.current.colorState;
    // Moving this revision too makes a detected transfer still waiting for the main loop fail
    // isCurrentDetectedTransfer, so it cannot replace the state stored here.
    ++video.colorRevisionPolicy.current.detectedTransfer;
    video.hdrDetectionFrameCount = 0;
    return Outcome{*resolved, isHDR, video.colorRevisionPolicy.current.colorState};
  });
  if (!outcome) return std::nullopt;
  // The labels are built after the lock is released, from the copy in the outcome.
  auto labels = colorConfigurationLabels(outcome->resolved);
  // The stored state may change again before this task runs, so it carries its revision and
  // identity for publishColorStateLabels to check anew.
  launchIsolatedTask(*runtime_.mainLoop, [weakSelf = weak_from_this(), revision = outcome->revision, generation,
                                          attempt, isHDR = outcome->isHDR, labels = std::move(labels)]() mutable {
    if (const auto self = weakSelf.lock())
      self->publishColorStateLabels(revision, generation, attempt, isHDR, std::move(labels));
  });
  return outcome->resolved;
}

// The revision compared here also moves with each stored colour state, not only with a detection.
bool PlayerViewModel::isCurrentDetectedTransfer(std::uint64_t revision, std::uint64_t generation,
                                                const std::optional<platform::Uuid>& attempt) {
  return videoState_.with([&](const PlayerVideoState& video) {
    return video.isPipeline(generation, attempt) &&
           video.colorRevisionPolicy.current.detectedTransfer == revision;
  });
}

void PlayerViewModel::publishColorStateLabels(std::uint64_t revision, std::uint64_t generation,
                                              std::optional<platform::Uuid> attempt, bool isHDR,
                                              ColorConfigurationLabels labels) {
  auto& main = mainState();
  if (main.connectionAttemptLifecycle.activeAttemptID != attempt) return;
  // The gate moves even when the state has moved on below.
  if (!main.colorStatePublicationGate.admit(revision)) return;
  // If revision 5 was posted but 6 has been stored since, 5 stops here and the labels are left for
  // 6 to publish.
  const bool current = videoState_.with([&](const PlayerVideoState& video) {
    return video.isPipeline(generation, attempt) &&
           video.colorRevisionPolicy.current.colorState == revision;
  });
  if (!current) return;
  applyRendererColorSettings();
  auto& state = published();
  state.isHDRActive.set(isHDR);
  state.streamColorPrimaries.set(std::move(labels.primaries));
  state.streamTransferFunction.set(std::move(labels.transfer));
  state.streamColorMatrix.set(std::move(labels.matrix));
  state.streamSignalRange.set(std::move(labels.range));
  state.streamHDRMode.set(std::move(labels.hdrMode));
}

void PlayerViewModel::publishDetectedTransfer(std::uint64_t revision, std::uint64_t generation,
                                              std::optional<platform::Uuid> attempt, color::TransferFunction transfer) {
  auto& main = mainState();
  if (main.connectionAttemptLifecycle.activeAttemptID != attempt) return;
  if (!main.detectedTransferPublicationGate.admit(revision)) return;
  if (!isCurrentDetectedTransfer(revision, generation, attempt)) return;
  applyRendererColorSettings();
  published().isHDRActive.set(colorTransferIsHDR(transfer));
  // Sent last, so receivers find the renderer settings and the HDR flag already brought up to
  // date.
  detectedTransferAccepted_.send(transfer);
}

// There is no revision or gate here: each record of the current attempt and pipeline replaces the
// one before, in the order the calls arrive.
void PlayerViewModel::publishDecodedFormatEvidence(const DecodedFormatRecord& record) {
  if (mainState().connectionAttemptLifecycle.activeAttemptID != record.attempt) return;
  if (!isCurrentPipelineAttempt(record.generation, record.attempt)) return;
  mainState().diagnosticsDecodedFormat = record.fields;
  const color::VideoColorDetection detection{.contract = record.color,
                                             .assumedPrimaries = record.assumedPrimaries,
                                             .assumedTransfer = record.assumedTransfer,
                                             .assumedMatrix = record.assumedMatrix};
  auto& stats = published().playbackStats;
  // An unchanged detection leaves the statistics unpublished.
  if (stats.value().decodedColor != detection) {
    // The whole value is copied, changed and set again, which keeps the other statistics and
    // publishes once.
    auto next = stats.value();
    next.decodedColor = detection;
    stats.set(std::move(next));
  }
  // Sent for every accepted record, even when the detection is unchanged.
  decodedFormatRecorded_.send(record);
}

void PlayerViewModel::publishStreamDescription(std::uint64_t streamRevision, std::uint64_t generation,
                                               std::optional<platform::Uuid> attempt, StreamVideoLabels labels) {
  auto& main = mainState();
  if (main.connectionAttemptLifecycle.activeAttemptID != attempt) return;
  // Here the revision is checked before the gate, so a stale description does not move the gate,
  // unlike in publishColorStateLabels.
  if (!isCurrentRevision(streamRevision, generation, attempt, videoState_, &PlayerVideoState::pipelineGeneration,
                         &PlayerVideoState::pipelineAttemptID, &PlayerVideoState::streamMetadataRevision))
    return;
  if (!main.streamMetadataPublicationGate.admit(streamRevision)) return;
  auto& state = published();
  state.streamResolution.set(std::move(labels.resolution));
  state.streamFPS.set(std::move(labels.fps));
  state.streamCodecName.set(std::move(labels.codecName));
  state.streamBitDepth.set(labels.bitDepth);
  state.streamChroma.set(std::move(labels.chroma));
  const std::string av1Notice(transport::NativePlaybackVideoCodec::unsupportedAV1Message);
  // AV1 without hardware decoding is reported. H.264 or H.265 takes back only that very AV1
  // notice, so another undecodable message stays; other codecs leave the message as it is.
  if (labels.codec == transport::SMVideoCodec::av1 && !codecs::isHardwareAV1DecodeSupported()) {
    reportAV1Unsupported();
  } else if ((labels.codec == transport::SMVideoCodec::h264 || labels.codec == transport::SMVideoCodec::h265) &&
             state.undecodableStreamMessage.value() == av1Notice) {
    state.undecodableStreamMessage.set(std::nullopt);
  }
  // A missing size keeps the former ratio and avoids dividing by zero. 1920 by 1080 gives about
  // 1.78; the casts are needed because integer division would give 1.
  if (labels.width >= 1 && labels.height >= 1)
    state.videoAspectRatio.set(static_cast<double>(labels.width) / static_cast<double>(labels.height));
}

void PlayerViewModel::publishStreamAudioLabels(std::uint64_t streamRevision, std::uint64_t generation,
                                               std::optional<platform::Uuid> attempt, std::uint64_t audioRevision,
                                               StreamAudioLabels labels) {
  auto& main = mainState();
  if (main.connectionAttemptLifecycle.activeAttemptID != attempt) return;
  if (!isCurrentRevision(streamRevision, generation, attempt, videoState_, &PlayerVideoState::pipelineGeneration,
                         &PlayerVideoState::pipelineAttemptID, &PlayerVideoState::streamMetadataRevision))
    return;
  // The labels depend on both the description and the audio configuration, so a change of either
  // makes them stale.
  if (!isCurrentRevision(audioRevision, generation, attempt, audioState_, &PlayerAudioState::audioPipelineGeneration,
                         &PlayerAudioState::audioPipelineAttemptID, &PlayerAudioState::audioConfigurationRevision))
    return;
  if (!main.audioConfigurationPublicationGate.admit(audioRevision)) return;
  auto& state = published();
  state.streamAudioCodecName.set(std::move(labels.codecName));
  state.streamAudioChannels.set(labels.channels);
  state.streamAudioSampleRate.set(labels.sampleRate);
}

void PlayerViewModel::resetTimecodeDisplay(std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  // A late reset from an earlier pipeline must not wipe the timecode of the one now playing.
  if (!isCurrentPipelineAttempt(generation, attempt)) return;
  // The placeholder clears the timecode expiry through its observer.
  published().currentTimecodeDisplay.set(std::string(kTimecodePlaceholder));
}

}  // namespace qel::app
