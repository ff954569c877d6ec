// The scope signal: what the stream signals about its colour beside what
// the decoded pixel format says, published to the scopes on the main loop.
#include "app/scopes/player_scope_signal_source.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "app/base/app_lock_ranks.hpp"
#include "app/base/player_renderer.hpp"
#include "app/base/task_launch.hpp"
#include "app/scopes/colour_primaries_code.hpp"
#include "app/scopes/player_scope_store.hpp"
#include "color/scopes/scope_signal_mode.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::app {

namespace {

// Maps the transfer the stream signals. A value outside the enumerators leaves the tag empty, so
// the scopes see an unknown transfer and not a guessed one; the primaries and matrix mappings
// below fall back to bt709 instead.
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

// The same mapping for a resolved colour state. This overload has no empty result: a value outside
// the enumerators counts as gamma24.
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

// The names must match those of the transport overload, because both fill scopePrimaries:
// displayP3 here and p3 there both give "p3".
std::string scopeSignalPrimariesName(color::ColorPrimaries primaries) {
  switch (primaries) {
    case color::ColorPrimaries::rec709: return "bt709";
    case color::ColorPrimaries::rec2020: return "bt2020";
    case color::ColorPrimaries::displayP3: return "p3";
    case color::ColorPrimaries::dciP3: return "dci-p3";
  }
  return "bt709";
}

// Spelled as in the transport overload, so bt2020nc becomes "bt2020ncl" and a signal reads the
// same whichever update set it last.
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

std::shared_ptr<PlayerScopeSignalSource> PlayerScopeSignalSource::create(platform::RunLoop& mainLoop,
                                                                         std::shared_ptr<PlayerScopeStore> scopes) {
  // std::make_shared cannot reach the private constructor. A shared_ptr has to own the object,
  // because the posted tasks find it through weak_from_this() and would do nothing without an
  // owner.
  return std::shared_ptr<PlayerScopeSignalSource>(new PlayerScopeSignalSource(mainLoop, std::move(scopes)));
}

PlayerScopeSignalSource::PlayerScopeSignalSource(platform::RunLoop& mainLoop, std::shared_ptr<PlayerScopeStore> scopes)
    : mainLoop_(mainLoop), scopes_(std::move(scopes)), state_(lock_rank::kScope, "player scope") {}

void PlayerScopeSignalSource::connect(std::shared_ptr<PlayerRenderer> renderer,
                                      DetectedInputRange detectedInputRange) {
  // Neither field is under the scope lock; only main-loop code touches them. The posted tasks test
  // detectedInputRange_ before calling it, so an empty function is allowed.
  renderer_ = std::move(renderer);
  detectedInputRange_ = std::move(detectedInputRange);
}

void PlayerScopeSignalSource::updateScopeSignal(const std::optional<transport::ColorConfig>& color,
                                                std::optional<std::int64_t> bitDepth) {
  // All fields change under one hold of the lock, so a publication built on another thread cannot
  // mix the old transfer with the new primaries.
  state_.with([&](PlayerScopeSignal& scope) {
    if (color) {
      scope.scopeTransfer = scopeSignalTransferTag(color->transferFunction);
      scope.scopeRange =
          color->signalRange == transport::SMSignalRange::full ? core::SignalRange::full : core::SignalRange::video;
      scope.scopePrimaries = scopeSignalPrimariesName(color->primaries);
      scope.scopeMatrix = scopeSignalMatrixName(color->matrixCoefficients);
      scope.scopeMaxCLL = color->maxContentLightLevel;
      scope.scopeMaxFALL = color->maxFrameAverageLightLevel;
    } else {
      // Without a colour block only the light levels are cleared. Transfer, range, primaries and
      // matrix keep what an earlier update, perhaps a resolved colour state, has put there.
      scope.scopeMaxCLL.reset();
      scope.scopeMaxFALL.reset();
    }
    // Written in both cases, so a missing bit depth also clears the one before it.
    scope.scopeSignalledDepth = bitDepth;
  });
  // Called after the lock is released, because publishScopeSignal takes the same lock itself.
  publishScopeSignal();
}

void PlayerScopeSignalSource::updateScopeSignal(const color::ColorConfiguration& configuration,
                                                std::uint64_t order) {
  const bool applied = state_.with([&](PlayerScopeSignal& scope) {
    // Order 0 means unordered and is applied at any time. With colourOrder at 5, an update of
    // order 3 is dropped, while 5, 6 and 0 go through.
    if (order != 0 && order < scope.colourOrder) return false;
    // The maximum keeps an unordered update from lowering the mark: after 5, an update of order 0
    // leaves it at 5, so a late 3 is still refused.
    scope.colourOrder = std::max(scope.colourOrder, order);
    scope.scopeTransfer = scopeSignalTransferTag(configuration.transfer);
    scope.scopeRange = configuration.range;
    scope.scopePrimaries = scopeSignalPrimariesName(configuration.primaries);
    scope.scopeMatrix = scopeSignalMatrixName(configuration.matrix);
    return true;
  });
  // Depth and light levels are not part of a resolved state and stay as the stream description
  // left them. A refused update posts nothing.
  if (applied) publishScopeSignal();
}

void PlayerScopeSignalSource::noteScopePixelFormat(platform::FourCharCode pixelFormat) {
  // Both lookups depend on the format alone, so they are done before the lock is taken.
  const auto sample = color::pixelFormatTraits(pixelFormat);
  const auto range = color::formatRange(pixelFormat);
  const bool changed = state_.with([&](PlayerScopeSignal& scope) {
    // Compared before the fields are overwritten. Both are needed: two formats can share a sample
    // layout and still differ in range.
    const bool differs = scope.scopeSample != sample || scope.scopeFormatRange != range;
    scope.scopeSample = sample;
    scope.scopeFormatRange = range;
    return differs;
  });
  // A renderer that reports the same format again and again posts no main-loop task for the
  // repeats.
  if (changed) publishScopeSignal();
}

void PlayerScopeSignalSource::setInputRangeOverride(std::optional<core::SignalRange> range) {
  // Stored whatever the picture is. publishScopeSignal ignores it while the sample is RGB and uses
  // it again once the format is not.
  state_.with([&](PlayerScopeSignal& scope) { scope.scopeInputRangeOverride = range; });
  publishScopeSignal();
}

void PlayerScopeSignalSource::publishScopeSignal() {
  struct Built {
    color::ScopeSignalMode mode;
    std::optional<core::SignalRange> effectiveFormatRange;
  };
  // Two ranges come out of this. The effective one is the format's own, or full for RGB that
  // states none; the measured one is the override where it applies, else the effective one. A
  // video-range YUV picture with the override at full gives effective video and measured full. The
  // status lines get the format's raw range and the measured one.
  auto built = state_.with([](const PlayerScopeSignal& scope) {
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
  // The task holds a weak reference, so a pending publication neither keeps the source alive nor
  // runs after it is gone. It is mutable because the built mode is moved out of it.
  launchIsolatedTask(mainLoop_, [weakSelf = weak_from_this(), built = std::move(built)]() mutable {
    const auto self = weakSelf.lock();
    if (!self) return;
    // The owner gets the effective range, without the viewer's override, so it learns what was
    // detected and not what was chosen.
    if (self->detectedInputRange_) self->detectedInputRange_(built.effectiveFormatRange);
    // Copied first, because the next line moves the whole mode into the feed and the renderer's
    // colouring still needs the primaries.
    const auto primaries = built.mode.primaries;
    self->scopes_->feed().setSignal(std::move(built.mode));
    colourPrimariesCode(primaries, self->renderer_.get());
  });
}

void PlayerScopeSignalSource::resetScopeSignal() {
  // Besides the override, colourOrder is kept too, so a resolved state older than the newest one
  // applied is still refused after the reset.
  state_.with([](PlayerScopeSignal& scope) {
    scope.scopeTransfer.reset();
    scope.scopeRange.reset();
    scope.scopePrimaries.reset();
    scope.scopeMatrix.reset();
    scope.scopeSignalledDepth.reset();
    scope.scopeMaxCLL.reset();
    scope.scopeMaxFALL.reset();
    // Sample and format range return to their initial values, so the next session's first known
    // format counts as a change and is published, even if it equals the last one.
    scope.scopeSample = color::ScopeSample::unavailable();
    scope.scopeFormatRange.reset();
  });
  // The feed and the renderer's scope state follow on the main loop, so that
  // no frame or signal of the ended session stays on screen.
  launchIsolatedTask(mainLoop_, [weakSelf = weak_from_this()] {
    if (const auto self = weakSelf.lock()) self->resetScopePublication();
  });
}

void PlayerScopeSignalSource::resetScopePublication() {
  // A disconnect starts this after its own publications; an input range that
  // is already unknown publishes nothing more.
  if (detectedInputRange_) detectedInputRange_(std::nullopt);
  // Signal and frame are cleared before the renderer is looked at, so the feed empties even when
  // none is connected.
  scopes_->feed().setSignal(std::nullopt);
  scopes_->feed().setFrame(std::nullopt);
  if (!renderer_) return;
  renderer_->resetScopeState();
  colourPrimariesCode(std::nullopt, renderer_.get());
  // The store passes its current settings to its apply hook again after the scope state was reset,
  // since no setting has changed that would do so.
  scopes_->reapplySettings();
  renderer_->resetScopeLightMaximums();
}

}  // namespace qel::app
