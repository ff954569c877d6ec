// The viewer's source colour controls: the source override, the input data
// levels and the output colour target.
#include <utility>

#include "app/color_configuration_labels.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/base/task_launch.hpp"

namespace qel::app {

void PlayerViewModel::setColorSourceOverride(media::PlayerColorSourceOverride sourceOverride) {
  published().colorSourceOverride.set(sourceOverride);
  videoState_.with([&](PlayerVideoState& video) { video.sourceColorOverrideForCallback = sourceOverride; });
  refreshSourceColorConfiguration();
}

void PlayerViewModel::refreshSourceColorConfiguration() {
  const auto attempt = mainState().connectionAttemptLifecycle.activeAttemptID;
  if (!attempt) return;
  const auto generation = videoState_.with([](const PlayerVideoState& video) { return video.pipelineGeneration; });
  struct Outcome {
    color::ColorConfiguration resolved;
    std::uint64_t revision = 0;
  };
  const auto outcome = videoState_.with([&](PlayerVideoState& video) -> std::optional<Outcome> {
    if (!video.isPipeline(generation, attempt)) return std::nullopt;
    auto resolved = media::apply(video.sourceColorOverrideForCallback, video.sourceAutoColorConfig);
    if (!resolved) return std::nullopt;
    video.receivedColorConfig = resolved;
    video.lastDetectedTransfer = resolved->transfer;
    ++video.colorRevisionPolicy.current.colorState;
    ++video.colorRevisionPolicy.current.detectedTransfer;
    video.hdrDetectionFrameCount = 0;
    return Outcome{*resolved, video.colorRevisionPolicy.current.colorState};
  });
  if (!outcome) return;
  const bool isHDR = outcome->resolved.transfer == color::TransferFunction::pq ||
                     outcome->resolved.transfer == color::TransferFunction::hlg;
  auto labels = colorConfigurationLabels(outcome->resolved);
  launchIsolatedTask(*runtime_.mainLoop, [weakSelf = weak_from_this(), revision = outcome->revision, generation,
                                          attempt, isHDR, labels = std::move(labels)]() mutable {
    if (const auto self = weakSelf.lock())
      self->publishColorStateLabels(revision, generation, attempt, isHDR, std::move(labels));
  });
}

void PlayerViewModel::setInputDataLevels(color::InputDataLevels levels) {
  published().inputDataLevels.set(levels);
  const auto range = color::rangeOverride(levels);
  if (renderer_) renderer_->setSignalRangeOverride(range);
  videoState_.with([&](PlayerVideoState& video) {
    video.inputRangeOverrideForCallback = range;
    video.ndiOutputColorFailureReported = false;
  });
  scopeSignal_->setInputRangeOverride(range);
  mainState().deckLinkVideoFailureReported = false;
}

void PlayerViewModel::setOutputColorTarget(PlayerOutputColorTarget target) {
  published().outputColorTarget.set(target);
  videoState_.with([&](PlayerVideoState& video) {
    video.outputColorTargetForCallback = target;
    video.ndiOutputColorFailureReported = false;
  });
  mainState().deckLinkVideoFailureReported = false;
}

}  // namespace qel::app
