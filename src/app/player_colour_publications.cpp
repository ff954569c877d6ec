/*
 * Publishes what is learned about the stream's colour, format and labels, as long as it still
 * belongs to the active connection attempt. The publishing methods compare the attempt first and
 * then ask the video road or the view model whether the revision or pipeline is current. Those
 * that carry a revision also pass an ordered gate in the view model's main-loop state, so an older
 * result cannot overwrite a newer one. Two of them finally send on a subject, after the published
 * state has been brought up to date.
 */
#include "app/player_colour_publications.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "app/base/is_current_revision.hpp"
#include "app/player_decode_reports.hpp"
#include "app/player_view_model_internal.hpp"
#include "codecs/decoder_vocabulary.hpp"
#include "transport/playback/native_playback_video_codec.hpp"

namespace qel::app {

namespace {

// PQ and HLG are the two transfers that count as HDR; whatever else is detected is shown as SDR.
bool colorTransferIsHDR(color::TransferFunction transfer) {
  return transfer == color::TransferFunction::pq || transfer == color::TransferFunction::hlg;
}

}  // namespace

// The video road decides whether the description is accepted; if it refuses, the audio state is
// not touched. An accepted pair is returned even when the audio belongs to another pipeline, whose
// revision is then left alone.
std::optional<std::pair<std::uint64_t, std::uint64_t>> PlayerColourPublications::acceptStreamMetadataRevision(
    std::uint64_t generation, const std::optional<platform::Uuid>& attempt) {
  const auto accepted = model_.videoRoad().acceptDescription(generation, attempt);
  if (!accepted) return std::nullopt;
  // Not nested in the video state lock: the audio state ranks below it.
  model_.audioRoad().state().with([&](PlayerAudioState& audio) {
    if (audio.audioPipelineGeneration != generation || audio.audioPipelineAttemptID != attempt) return;
    // The maximum keeps the revision from going back when two descriptions arrive out of order:
    // with 12 stored, an accepted 11 leaves 12.
    audio.latestAudioMetadataRevision = std::max(audio.latestAudioMetadataRevision, accepted->first);
  });
  return accepted;
}

void PlayerColourPublications::publishColorStateLabels(std::uint64_t revision, std::uint64_t generation,
                                                       std::optional<platform::Uuid> attempt, bool isHDR,
                                                       ColorConfigurationLabels labels) {
  auto& main = model_.mainState();
  if (model_.session().state().connectionAttemptLifecycle.activeAttemptID != attempt) return;
  // The gate moves even when the state has moved on below.
  if (!main.colorStatePublicationGate.admit(revision)) return;
  // A newer colour state may have been set since this publication was made; its labels are then
  // dropped and the newer one brings its own.
  if (!model_.videoRoad().isCurrentColourState(revision, generation, attempt)) return;
  model_.applyRendererColorSettings();
  auto& state = model_.published();
  state.isHDRActive.set(isHDR);
  state.streamColorPrimaries.set(std::move(labels.primaries));
  state.streamTransferFunction.set(std::move(labels.transfer));
  state.streamColorMatrix.set(std::move(labels.matrix));
  state.streamSignalRange.set(std::move(labels.range));
  state.streamHDRMode.set(std::move(labels.hdrMode));
}

// Has a gate of its own, since detected transfers and colour states are numbered separately; both
// publish whether HDR is active.
void PlayerColourPublications::publishDetectedTransfer(std::uint64_t revision, std::uint64_t generation,
                                                       std::optional<platform::Uuid> attempt,
                                                       color::TransferFunction transfer) {
  auto& main = model_.mainState();
  if (model_.session().state().connectionAttemptLifecycle.activeAttemptID != attempt) return;
  if (!main.detectedTransferPublicationGate.admit(revision)) return;
  if (!model_.videoRoad().isCurrentDetectedTransfer(revision, generation, attempt)) return;
  model_.applyRendererColorSettings();
  model_.published().isHDRActive.set(colorTransferIsHDR(transfer));
  // Sent last, so that a subscriber reading the published state already finds the HDR flag of this
  // transfer.
  detectedTransferAccepted().send(transfer);
}

// The record carries no revision, so no gate orders it; the attempt and the pipeline's identity
// are what keep an old decoder's report out.
void PlayerColourPublications::publishDecodedFormatEvidence(const DecodedFormatRecord& record) {
  if (model_.session().state().connectionAttemptLifecycle.activeAttemptID != record.attempt) return;
  if (!model_.isCurrentPipelineAttempt(record.generation, record.attempt)) return;
  // Stored for each accepted record, also when the detection below turns out unchanged.
  model_.mainState().diagnosticsDecodedFormat = record.fields;
  const color::VideoColorDetection detection{.contract = record.color,
                                             .assumedPrimaries = record.assumedPrimaries,
                                             .assumedTransfer = record.assumedTransfer,
                                             .assumedMatrix = record.assumedMatrix};
  auto& stats = model_.published().playbackStats;
  // An unchanged detection leaves the statistics unpublished.
  if (stats.value().decodedColor != detection) {
    // The statistics are published as one value, so they are copied, changed in this one field and
    // set again; the other figures stay.
    auto next = stats.value();
    next.decodedColor = detection;
    stats.set(std::move(next));
  }
  // Subscribers get the record even when the statistics were left alone.
  decodedFormatRecorded().send(record);
}

void PlayerColourPublications::publishStreamDescription(std::uint64_t streamRevision, std::uint64_t generation,
                                                        std::optional<platform::Uuid> attempt,
                                                        StreamVideoLabels labels) {
  auto& main = model_.mainState();
  if (model_.session().state().connectionAttemptLifecycle.activeAttemptID != attempt) return;
  if (!model_.videoRoad().isCurrentDescription(streamRevision, generation, attempt)) return;
  // Here the gate comes after the check of the description, the reverse of the colour methods, so
  // an outdated description leaves the gate where it was.
  if (!main.streamMetadataPublicationGate.admit(streamRevision)) return;
  auto& state = model_.published();
  state.streamResolution.set(std::move(labels.resolution));
  state.streamFPS.set(std::move(labels.fps));
  state.streamCodecName.set(std::move(labels.codecName));
  state.streamBitDepth.set(labels.bitDepth);
  state.streamChroma.set(std::move(labels.chroma));
  const std::string av1Notice(transport::NativePlaybackVideoCodec::unsupportedAV1Message);
  // AV1 is reported only where the hardware cannot decode it. A later H.264 or H.265 stream takes
  // that notice away but leaves a different message, and other codecs do not touch the line.
  if (labels.codec == transport::SMVideoCodec::av1 && !codecs::isHardwareAV1DecodeSupported()) {
    PlayerDecodeReports(model_).reportAV1Unsupported();
  } else if ((labels.codec == transport::SMVideoCodec::h264 || labels.codec == transport::SMVideoCodec::h265) &&
             state.undecodableStreamMessage.value() == av1Notice) {
    state.undecodableStreamMessage.set(std::nullopt);
  }
  // Without a real size the last ratio stays, which also avoids a division by zero. The casts
  // matter: 1920 by 1080 gives about 1.78, where integer division would give 1.
  if (labels.width >= 1 && labels.height >= 1)
    state.videoAspectRatio.set(static_cast<double>(labels.width) / static_cast<double>(labels.height));
}

// The labels depend on two things that change separately, the stream description and the audio
// configuration, so both revisions must still be current.
void PlayerColourPublications::publishStreamAudioLabels(std::uint64_t streamRevision, std::uint64_t generation,
                                                        std::optional<platform::Uuid> attempt,
                                                        std::uint64_t audioRevision, StreamAudioLabels labels) {
  auto& main = model_.mainState();
  if (model_.session().state().connectionAttemptLifecycle.activeAttemptID != attempt) return;
  if (!model_.videoRoad().isCurrentDescription(streamRevision, generation, attempt)) return;
  if (!isCurrentRevision(audioRevision, generation, attempt, model_.audioRoad().state(),
                         &PlayerAudioState::audioPipelineGeneration, &PlayerAudioState::audioPipelineAttemptID,
                         &PlayerAudioState::audioConfigurationRevision))
    return;
  // PlayerAudioPublisher moves this same gate at a pipeline start and at a teardown, so labels
  // from before either are refused.
  if (!main.audioConfigurationPublicationGate.admit(audioRevision)) return;
  auto& state = model_.published();
  state.streamAudioCodecName.set(std::move(labels.codecName));
  state.streamAudioChannels.set(labels.channels);
  state.streamAudioSampleRate.set(labels.sampleRate);
}

// The subject lives in the view model's main-loop state, so subscriptions do not depend on the
// lifetime of this object.
platform::Subject<DecodedFormatRecord>& PlayerColourPublications::decodedFormatRecorded() {
  return model_.mainState().decodedFormatRecorded;
}

platform::Subject<color::TransferFunction>& PlayerColourPublications::detectedTransferAccepted() {
  return model_.mainState().detectedTransferAccepted;
}

}  // namespace qel::app
