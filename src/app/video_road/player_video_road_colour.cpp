// The colour state of the playing stream: stream descriptions and colour
// messages accepted by revision, the resolved configuration stored and
// stamped under the video state lock. What follows a resolution (the scope
// signal, the presenter's colour count, the owner's labels and renderer
// settings) runs after the lock is released; the owner's main-loop publications check back here that the
// revision they carry is still current.
#include <cstdint>
#include <optional>
#include <utility>

#include "app/base/app_lock_ranks.hpp"
#include "app/scopes/player_scope_signal_source.hpp"
#include "app/video_road/player_video_road.hpp"
#include "media/player_color_source_override.hpp"
#include "media/video_presenter.hpp"

namespace qel::app {

void PlayerVideoRoad::setScopeSignal(std::shared_ptr<PlayerScopeSignalSource> scopeSignal) {
  scopeSignal_ = std::move(scopeSignal);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> PlayerVideoRoad::acceptDescription(
    std::uint64_t generation, const std::optional<platform::Uuid>& attempt) {
  return state_.with([&](PlayerVideoState& video) -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    if (!video.isPipeline(generation, attempt)) return std::nullopt;
    return std::pair{++video.streamMetadataRevision, ++video.colorMetadataReceiptRevision};
  });
}

std::optional<PlayerVideoRoad::DescriptionOutcome> PlayerVideoRoad::takeDescription(
    const Description& description, std::uint64_t streamRevision, std::uint64_t generation,
    const std::optional<platform::Uuid>& attempt) {
  return state_.with([&](PlayerVideoState& video) -> std::optional<DescriptionOutcome> {
    if (!video.isPipeline(generation, attempt) || video.streamMetadataRevision != streamRevision)
      return std::nullopt;
    video.playbackVideoCodec.advertised = description.codec;
    const auto& current = video.reviewSourceReference;
    const auto& candidate = description.reference;
    // The start time is compared as text to the second, as peers write it.
    const bool programmeChanged =
        current && (current->streamId != candidate.streamId || current->streamStartTime != candidate.streamStartTime);
    video.reviewSourceReference = candidate;
    video.advertisedVideoBitDepth = description.bitDepth;
    const bool colourInForce =
        video.receivedColorConfig && video.sourceAutoColorConfig == description.colour &&
        media::apply(video.sourceColorOverrideForCallback, description.colour) == video.receivedColorConfig;
    return DescriptionOutcome{.programmeChanged = programmeChanged, .colourInForce = colourInForce};
  });
}

void PlayerVideoRoad::acceptColourMessage(std::optional<color::ColorConfiguration> configuration,
                                          std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  const auto receipt = state_.with([&](PlayerVideoState& video) -> std::optional<std::uint64_t> {
    if (!video.isPipeline(generation, attempt)) return std::nullopt;
    return ++video.colorMetadataReceiptRevision;
  });
  if (!receipt) return;
  // The newest arrival wins: a description or message accepted meanwhile
  // moved the receipt revision on, and this one then changes nothing.
  resolveColour(std::move(configuration), generation, std::move(attempt), ColourGate{.receiptRevision = *receipt});
}

std::optional<color::ColorConfiguration> PlayerVideoRoad::resolveColour(
    std::optional<color::ColorConfiguration> configuration, std::uint64_t generation,
    std::optional<platform::Uuid> attempt, ColourGate gate) {
  struct Outcome {
    color::ColorConfiguration resolved;
    media::MediaColorRevisionStamp revision;
    std::uint64_t scopeOrder = 0;
  };
  const auto outcome = state_.with([&](PlayerVideoState& video) -> std::optional<Outcome> {
    if (!video.isPipeline(generation, attempt)) return std::nullopt;
    if (gate.streamRevision && video.streamMetadataRevision != *gate.streamRevision) return std::nullopt;
    if (gate.receiptRevision && video.colorMetadataReceiptRevision != *gate.receiptRevision) return std::nullopt;
    const auto& source = configuration ? configuration : video.sourceAutoColorConfig;
    auto resolved = media::apply(video.sourceColorOverrideForCallback, source);
    if (!resolved) return std::nullopt;
    video.receivedColorConfig = resolved;
    std::uint64_t scopeOrder = 0;
    if (configuration) {
      video.sourceAutoColorConfig = configuration;
      scopeOrder = ++video.colourScopeOrder;
    }
    video.lastDetectedTransfer = resolved->transfer;
    ++video.colorRevisionPolicy.current.colorState;
    ++video.colorRevisionPolicy.current.detectedTransfer;
    return Outcome{*resolved, video.colorRevisionPolicy.current, scopeOrder};
  });
  if (!outcome) return std::nullopt;
  // The order taken under the lock keeps a racing older resolution from
  // overwriting a newer one's scope facts.
  assertNoViewModelLockHeld();
  if (configuration && scopeSignal_) scopeSignal_->updateScopeSignal(*configuration, outcome->scopeOrder);
  // The presenter counts the new colour state's pictures from one.
  presenter_->followColourRevision(generation, attempt, outcome->revision);
  onMainLoop([revision = outcome->revision.colorState, generation, attempt,
              resolved = outcome->resolved](PlayerVideoRoad& road) {
    if (road.owner_.colourResolved) road.owner_.colourResolved(revision, generation, attempt, resolved);
  });
  return outcome->resolved;
}

void PlayerVideoRoad::setColourSourceOverride(media::PlayerColorSourceOverride sourceOverride,
                                              const std::optional<platform::Uuid>& activeAttempt) {
  const auto generation = state_.with([&](PlayerVideoState& video) {
    video.sourceColorOverrideForCallback = sourceOverride;
    return video.pipelineGeneration;
  });
  if (!activeAttempt) return;
  // Only the stored configuration is resolved again: the scope signal keeps
  // the signalled facts, which the override does not change.
  resolveColour(std::nullopt, generation, activeAttempt, ColourGate{});
}

bool PlayerVideoRoad::isCurrentColourState(std::uint64_t revision, std::uint64_t generation,
                                           const std::optional<platform::Uuid>& attempt) {
  return state_.with([&](const PlayerVideoState& video) {
    return video.isPipeline(generation, attempt) && video.colorRevisionPolicy.current.colorState == revision;
  });
}

bool PlayerVideoRoad::isCurrentDetectedTransfer(std::uint64_t revision, std::uint64_t generation,
                                                const std::optional<platform::Uuid>& attempt) {
  return state_.with([&](const PlayerVideoState& video) {
    return video.isPipeline(generation, attempt) && video.colorRevisionPolicy.current.detectedTransfer == revision;
  });
}

bool PlayerVideoRoad::isCurrentDescription(std::uint64_t streamRevision, std::uint64_t generation,
                                           const std::optional<platform::Uuid>& attempt) {
  return state_.with([&](const PlayerVideoState& video) {
    return video.isPipeline(generation, attempt) && video.streamMetadataRevision == streamRevision;
  });
}

}  // namespace qel::app
