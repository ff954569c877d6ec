// The look-up table of the preview and the external outputs: load, enable,
// scope and clear on the main loop, the flag the output paths read, and the
// grading step both output paths run on their own threads before a frame
// leaves.
//
// One table serves both: the renderer draws with the grader's table, so a
// table shown in the preview is exactly the one graded into the outputs.
// A 10-bit RGB DeckLink output cannot carry a graded frame, so a LUT meant
// for the outputs is refused while one runs (the DeckLink start refuses the
// other way round).
//
// Threads: the controls on the main loop; gradeFrameForOutput on the
// external playouts' delivery queues, grading with no view-model lock held.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/base/app_lock_ranks.hpp"
#include "app/base/player_published_state.hpp"
#include "app/base/player_renderer.hpp"
#include "app/base/player_runtime.hpp"
#include "app/base/task_launch.hpp"
#include "app/outputs/player_deck_link_output_state.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/outputs/player_publisher.hpp"
#include "app/video_road/player_video_state.hpp"
#include "capture/decklink_output_device.hpp"
#include "color/color_configuration.hpp"
#include "color/cube_lut_parser.hpp"
#include "media/native_playback_output_grader.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::app {

namespace {

constexpr std::string_view kLUTConflictMessage =
    "Turn off 10-bit RGB DeckLink output or choose Preview Only to use a LUT.";

// The peak the grader falls back to for a PQ source without its own
// mastering light level: the signalled mastering peak, in 0.0001 cd/m².
std::optional<std::uint32_t> masteringPeakCode(const std::optional<color::ColorConfiguration>& configuration) {
  if (!configuration || configuration->transfer != color::TransferFunction::pq || !configuration->hdrMetadata)
    return std::nullopt;
  // Computed in 64 bits and saturated: a peak of 429497 cd/m² or more would
  // wrap in 32.
  return configuration->hdrMetadata->maxLuminanceCode();
}

}  // namespace

bool PlayerOutputs::deckLinkOutputCarriesRGB10() {
  return deckLink_.with([](const PlayerDeckLinkOutputState& output) {
    return output.deckLinkOutput != nullptr && output.deckLinkOutput->usesRGB10Output();
  });
}

bool PlayerOutputs::lutConflictsWithDeckLinkOutput(PlayerLUTScope scope) {
  return scope == PlayerLUTScope::previewAndOutput && deckLinkOutputCarriesRGB10();
}

void PlayerOutputs::loadLUT(const std::filesystem::path& path) {
  auto& state = links_.publisher.published();
  // Refused before the file is read: nothing about the current table changes.
  if (lutConflictsWithDeckLinkOutput(state.lutScope.value())) {
    state.errorMessage.set(std::string(kLUTConflictMessage));
    return;
  }
  auto parsed = color::CubeLUTParser::parseFile(path);
  if (!parsed) {
    state.errorMessage.set("Failed to load LUT: " + parsed.error().description());
    return;
  }
  state.lutName.set(path.filename().string());
  links_.grader.setLUT(std::move(*parsed));
  setLUTEnabled(true);
  links_.video.with([](PlayerVideoState& video) { video.outputGradingFailureReported = false; });
}

void PlayerOutputs::setLUTEnabled(bool enabled) {
  auto& state = links_.publisher.published();
  if (!state.lutName.value()) {
    // Nothing loaded: the LUT stays off, without a message.
    state.lutEnabled.set(false);
    if (links_.renderer) links_.renderer->setLUT(nullptr);
    applyLUTSettings();
    return;
  }
  if (enabled && lutConflictsWithDeckLinkOutput(state.lutScope.value())) {
    state.errorMessage.set(std::string(kLUTConflictMessage));
    return;
  }
  state.lutEnabled.set(enabled);
  if (links_.renderer) links_.renderer->setLUT(enabled ? links_.grader.lut() : nullptr);
  applyLUTSettings();
}

void PlayerOutputs::setLUTScope(PlayerLUTScope scope) {
  auto& state = links_.publisher.published();
  if (state.lutEnabled.value() && lutConflictsWithDeckLinkOutput(scope)) {
    state.errorMessage.set(std::string(kLUTConflictMessage));
    return;
  }
  state.lutScope.set(scope);
  links_.video.with([](PlayerVideoState& video) { video.outputGradingFailureReported = false; });
  applyLUTSettings();
}

void PlayerOutputs::clearLUT() {
  links_.grader.setLUT(std::nullopt);
  if (links_.renderer) links_.renderer->setLUT(nullptr);
  auto& state = links_.publisher.published();
  state.lutEnabled.set(false);
  state.lutName.set(std::nullopt);
  links_.video.with([](PlayerVideoState& video) { video.outputGradingFailureReported = false; });
  applyLUTSettings();
}

void PlayerOutputs::applyLUTSettings() {
  const auto& state = links_.publisher.published();
  const bool apply =
      state.lutEnabled.value() && state.lutScope.value() == PlayerLUTScope::previewAndOutput && links_.grader.hasLUT();
  // Both locks, so that a DeckLink frame scheduled under them sees one
  // setting for its whole schedule.
  auto output = deckLink_.lock();
  auto video = links_.video.lock();
  video->applyLUTToExternalOutputs = apply;
  video->outputGradingFailureReported = false;
  video->ndiOutputColorFailureReported = false;
}

std::optional<OutputGrade> PlayerOutputs::gradeFrameForOutput(const std::shared_ptr<platform::PixelBuffer>& buffer,
                                                              bool dropOnFailure, std::uint64_t generation,
                                                              const std::optional<platform::Uuid>& attempt) {
  struct Settings {
    bool apply = false;
    std::optional<core::SignalRange> rangeOverride;
    std::optional<std::uint32_t> peak;
  };
  const auto settings = links_.video.with([&](const PlayerVideoState& video) -> std::optional<Settings> {
    if (!video.isPipeline(generation, attempt)) return std::nullopt;
    return Settings{video.applyLUTToExternalOutputs, video.inputRangeOverrideForCallback,
                    masteringPeakCode(video.receivedColorConfig)};
  });
  if (!settings) return std::nullopt;
  if (!settings->apply) return OutputGrade{buffer, false, settings->rangeOverride};

  assertNoViewModelLockHeld();
  auto graded = links_.grader.grade(buffer, settings->rangeOverride, settings->peak);
  if (graded) return OutputGrade{std::move(*graded), true, settings->rangeOverride};
  reportOutputLUTFailure("Output LUT failed: " + graded.error().description(), generation, attempt);
  if (dropOnFailure) return std::nullopt;
  return OutputGrade{buffer, false, settings->rangeOverride};
}

void PlayerOutputs::reportOutputLUTFailure(std::string message, std::uint64_t generation,
                                           std::optional<platform::Uuid> attempt) {
  launchIsolatedTask(*links_.runtime.mainLoop,
                     [weakSelf = weak_from_this(), owner = links_.owner, message = std::move(message), generation,
                      attempt = std::move(attempt)]() mutable {
                       const auto keepOwner = owner.lock();
                       const auto self = keepOwner ? weakSelf.lock() : nullptr;
                       if (!self || !self->links_.publisher.isActiveConnectionAttempt(attempt)) return;
                       // One message per settings change: the first failure sets the flag,
                       // the LUT controls clear it.
                       const bool first = self->links_.video.with([&](PlayerVideoState& video) {
                         if (!video.isPipeline(generation, attempt) || video.outputGradingFailureReported) return false;
                         video.outputGradingFailureReported = true;
                         return true;
                       });
                       if (first) self->links_.publisher.published().errorMessage.set(std::move(message));
                     });
}

}  // namespace qel::app
