// The viewer's source colour controls and the scope signal: what the stream
// signals about its colour beside what the decoded pixel format says.
#include <utility>

#include "app/color_configuration_labels.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/scopes/colour_primaries_code.hpp"
#include "app/base/task_launch.hpp"

namespace qel::app {

namespace {

std::optional<color::ScopeTransferTag> scopeSignalTransferTag(transport::SMTransferFunction transfer) {
  switch (transfer) {
    case transport::SMTransferFunction::gamma22: return color::ScopeTransferTag::gamma22;
    case transport::SMTransferFunction::gamma24: return color::ScopeTransferTag::gamma24;
    case transport::SMTransferFunction::gamma26: return color::ScopeTransferTag::gamma26;
    case transport::SMTransferFunction::pq: return color::ScopeTransferTag::pq;
    case transport::SMTransferFunction::hlg: return color::ScopeTransferTag::hlg;
  }
  return std::nullopt;
}

std::string scopeSignalPrimariesName(transport::SMColorPrimaries primaries) {
  switch (primaries) {
    case transport::SMColorPrimaries::rec709: return "bt709";
    case transport::SMColorPrimaries::rec2020: return "bt2020";
    case transport::SMColorPrimaries::p3: return "p3";
    case transport::SMColorPrimaries::dciP3: return "dci-p3";
  }
  return "bt709";
}

std::string scopeSignalMatrixName(transport::SMMatrixCoefficients matrix) {
  switch (matrix) {
    case transport::SMMatrixCoefficients::bt601: return "bt601";
    case transport::SMMatrixCoefficients::bt709: return "bt709";
    case transport::SMMatrixCoefficients::bt2020ncl: return "bt2020ncl";
    case transport::SMMatrixCoefficients::bt2020cl: return "bt2020cl";
  }
  return "bt709";
}

color::ScopeTransferTag scopeSignalTransferTag(color::TransferFunction transfer) {
  switch (transfer) {
    case color::TransferFunction::srgb: return color::ScopeTransferTag::srgb;
    case color::TransferFunction::gamma24: return color::ScopeTransferTag::gamma24;
    case color::TransferFunction::gamma26: return color::ScopeTransferTag::gamma26;
    case color::TransferFunction::pq: return color::ScopeTransferTag::pq;
    case color::TransferFunction::hlg: return color::ScopeTransferTag::hlg;
  }
  return color::ScopeTransferTag::gamma24;
}

std::string scopeSignalPrimariesName(color::ColorPrimaries primaries) {
  switch (primaries) {
    case color::ColorPrimaries::rec709: return "bt709";
    case color::ColorPrimaries::rec2020: return "bt2020";
    case color::ColorPrimaries::displayP3: return "p3";
    case color::ColorPrimaries::dciP3: return "dci-p3";
  }
  return "bt709";
}

std::string scopeSignalMatrixName(color::MatrixCoefficients matrix) {
  switch (matrix) {
    case color::MatrixCoefficients::bt709: return "bt709";
    case color::MatrixCoefficients::bt2020nc: return "bt2020ncl";
    case color::MatrixCoefficients::bt2020c: return "bt2020cl";
    case color::MatrixCoefficients::bt601: return "bt601";
  }
  return "bt709";
}

}  // namespace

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
  scopeState_.with([&](PlayerScopeSignal& scope) { scope.scopeInputRangeOverride = range; });
  publishScopeSignal();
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

void PlayerViewModel::updateScopeSignal(const std::optional<transport::ColorConfig>& color,
                                        std::optional<std::int64_t> bitDepth) {
  scopeState_.with([&](PlayerScopeSignal& scope) {
    if (color) {
      scope.scopeTransfer = scopeSignalTransferTag(color->transferFunction);
      scope.scopeRange =
          color->signalRange == transport::SMSignalRange::full ? core::SignalRange::full : core::SignalRange::video;
      scope.scopePrimaries = scopeSignalPrimariesName(color->primaries);
      scope.scopeMatrix = scopeSignalMatrixName(color->matrixCoefficients);
      scope.scopeMaxCLL = color->maxContentLightLevel;
      scope.scopeMaxFALL = color->maxFrameAverageLightLevel;
    } else {
      scope.scopeMaxCLL.reset();
      scope.scopeMaxFALL.reset();
    }
    scope.scopeSignalledDepth = bitDepth;
  });
  publishScopeSignal();
}

void PlayerViewModel::updateScopeSignal(const color::ColorConfiguration& configuration) {
  scopeState_.with([&](PlayerScopeSignal& scope) {
    scope.scopeTransfer = scopeSignalTransferTag(configuration.transfer);
    scope.scopeRange = configuration.range;
    scope.scopePrimaries = scopeSignalPrimariesName(configuration.primaries);
    scope.scopeMatrix = scopeSignalMatrixName(configuration.matrix);
  });
  publishScopeSignal();
}

void PlayerViewModel::noteScopePixelFormat(platform::FourCharCode pixelFormat) {
  const auto sample = color::pixelFormatTraits(pixelFormat);
  const auto range = color::formatRange(pixelFormat);
  const bool changed = scopeState_.with([&](PlayerScopeSignal& scope) {
    const bool differs = scope.scopeSample != sample || scope.scopeFormatRange != range;
    scope.scopeSample = sample;
    scope.scopeFormatRange = range;
    return differs;
  });
  if (changed) publishScopeSignal();
}

void PlayerViewModel::publishScopeSignal() {
  struct Built {
    color::ScopeSignalMode mode;
    std::optional<core::SignalRange> effectiveFormatRange;
  };
  auto built = scopeState_.with([](const PlayerScopeSignal& scope) {
    const bool isRGB = scope.scopeSample.kind() == color::ScopeSample::Kind::rgb;
    auto effective = scope.scopeFormatRange;
    if (!effective && isRGB) effective = core::SignalRange::full;
    // The input-levels override does not apply to an RGB picture.
    const auto measured = scope.scopeInputRangeOverride && !isRGB ? scope.scopeInputRangeOverride : effective;
    std::optional<int> depth;
    if (scope.scopeSignalledDepth) depth = static_cast<int>(*scope.scopeSignalledDepth);
    return Built{color::ScopeSignalMode::statusLines(scope.scopeTransfer, scope.scopeRange, scope.scopePrimaries,
                                                     scope.scopeMatrix, depth, scope.scopeMaxCLL, scope.scopeMaxFALL,
                                                     scope.scopeSample, scope.scopeFormatRange, measured),
                 effective};
  });
  launchIsolatedTask(*runtime_.mainLoop, [weakSelf = weak_from_this(), built = std::move(built)]() mutable {
    const auto self = weakSelf.lock();
    if (!self) return;
    auto& detected = self->published().detectedInputDataRange;
    if (detected.value() != built.effectiveFormatRange) detected.set(built.effectiveFormatRange);
    const auto primaries = built.mode.primaries;
    self->scopes().feed().setSignal(std::move(built.mode));
    colourPrimariesCode(primaries, self->renderer_.get());
  });
}

void PlayerViewModel::resetScopePublication() {
  // A disconnect starts this after its own publications; an input range that
  // is already unknown publishes nothing more.
  if (published().detectedInputDataRange.value()) published().detectedInputDataRange.set(std::nullopt);
  scopes().feed().setSignal(std::nullopt);
  scopes().feed().setFrame(std::nullopt);
  if (!renderer_) return;
  renderer_->resetScopeState();
  colourPrimariesCode(std::nullopt, renderer_.get());
  scopes().reapplySettings();
  renderer_->resetScopeLightMaximums();
}

}  // namespace qel::app
