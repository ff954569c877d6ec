// The NDI output: the runtime loaded on demand, the sender started under the
// window's source name and bound to the pipeline attempt it serves, and the
// frames and audio the NDI external playout delivers on its own queues.
//
// A frame's colour is prepared with no lock held, so the settings it was
// prepared for are checked again afterwards: a frame whose input levels,
// output target, NDI levels or LUT switch changed meanwhile is dropped,
// never sent with colour that no longer matches. The sender is read under
// the NDI output lock, taken before the video state lock is let go, so a
// frame checked against the current pipeline cannot meet a sender bound
// to another; the sends themselves run after every lock is released.
//
// Threads: the controls on the main loop; the deliveries on the playout's
// video and audio delivery queues.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/app_lock_ranks.hpp"
#include "app/base/player_published_state.hpp"
#include "app/base/player_runtime.hpp"
#include "app/base/task_launch.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/outputs/player_publisher.hpp"
#include "app/video_road/player_video_state.hpp"
#include "capture/qel_ndi_color_info_xml.hpp"
#include "capture/qel_ndi_manager.hpp"
#include "capture/qel_ndi_sender.hpp"
#include "color/managed_frame_validation.hpp"
#include "color/video_color_signal.hpp"
#include "core/captured_audio_samples.hpp"
#include "core/review_frame_reference.hpp"
#include "core/whitespace_trim.hpp"
#include "media/external_video_playout.hpp"
#include "media/managed_video_frame_processor.hpp"
#include "media/video_presenter.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::app {

using core::SignalRange;
using core::VideoColorContract;
using core::VTColorPrimaries;
using core::VTMatrixCoefficients;
using core::VTTransferFunction;

namespace {

constexpr std::string_view kDefaultNdiSourceName = "QEL Player";
constexpr std::int32_t kNdiFallbackRateNumerator = 25;
constexpr std::int64_t kNdiInt32Max = std::numeric_limits<std::int32_t>::max();

bool ndiFitsPositiveInt32(std::int64_t value) { return value >= 1 && value <= kNdiInt32Max; }

struct NdiFrameRate {
  std::int32_t numerator = kNdiFallbackRateNumerator;
  std::int32_t denominator = 1;
};

// The source's advertised rate, or 25/1 without a usable one.
NdiFrameRate ndiFrameRate(const std::optional<core::ReviewFrameReference>& reference) {
  if (!reference || !ndiFitsPositiveInt32(reference->rateNumerator) ||
      !ndiFitsPositiveInt32(reference->rateDenominator))
    return {};
  return {static_cast<std::int32_t>(reference->rateNumerator), static_cast<std::int32_t>(reference->rateDenominator)};
}

// The contract a frame leaves in for NDI, by the window's target; S is the
// buffer's own contract.
VideoColorContract outputsNdiTargetContract(const VideoColorContract& source, PlayerOutputColorTarget target,
                                            PlayerOutputDataLevels ndiLevels) {
  const SignalRange byLevels = ndiLevels == PlayerOutputDataLevels::full ? SignalRange::full : SignalRange::video;
  const VideoColorContract rec709{VTColorPrimaries::bt709, VTTransferFunction::bt709, VTMatrixCoefficients::bt709,
                                  byLevels};
  switch (target) {
    case PlayerOutputColorTarget::rec2020PQ:
      return {VTColorPrimaries::bt2020, VTTransferFunction::pq, VTMatrixCoefficients::bt2020nc, SignalRange::video};
    case PlayerOutputColorTarget::rec2020HLG:
      return {VTColorPrimaries::bt2020, VTTransferFunction::hlg, VTMatrixCoefficients::bt2020nc, SignalRange::video};
    case PlayerOutputColorTarget::rec709SDR: return rec709;
    case PlayerOutputColorTarget::matchSource: break;
  }
  if (source.isHDR()) return source;
  const bool keepsPrimaries =
      source.primaries == VTColorPrimaries::bt709 || source.primaries == VTColorPrimaries::bt2020;
  if (source.transfer == VTTransferFunction::bt709 && keepsPrimaries) {
    return {source.primaries, VTTransferFunction::bt709, source.matrix, byLevels};
  }
  return rec709;
}

}  // namespace

// ---- Control (main loop) ----

void PlayerOutputs::refreshNDIRuntime() {
  auto& manager = capture::QELNDIManager::shared();
  const bool available = manager.initialize();
  auto& state = links_.publisher.published();
  state.ndiRuntimeAvailable.set(available);
  state.ndiRuntimeError.set(available ? std::nullopt : manager.loadError());
}

void PlayerOutputs::applyNDIOutputEnabled() {
  auto& state = links_.publisher.published();
  if (state.isNDIOutputEnabled.value()) return;
  if (state.viewerWatermarkPolicy.value().enabled) {
    state.errorMessage.set("NDI output is unavailable while traceable viewer watermarking is active.");
    state.isNDIOutputEnabled.set(false);
    return;
  }

  auto& manager = capture::QELNDIManager::shared();
  if (!manager.initialize()) {
    const std::string reason = manager.loadError().value_or("unknown error");
    state.errorMessage.set("NDI runtime unavailable: " + reason);
    state.ndiRuntimeAvailable.set(false);
    state.ndiRuntimeError.set(reason);
    state.isNDIOutputEnabled.set(false);
    return;
  }
  state.ndiRuntimeAvailable.set(true);
  state.ndiRuntimeError.set(std::nullopt);

  std::string name(core::trimmingWhitespaceAndNewlines(state.ndiOutputName.value()));
  if (name.empty()) name = kDefaultNdiSourceName;
  // Unclocked: the external playout paces frames and audio itself.
  auto sender = capture::QELNDISender::create(std::move(name), false, false);
  if (auto started = sender->start(); !started) {
    state.errorMessage.set("NDI output failed to start: " + started.error().description);
    state.isNDIOutputEnabled.set(false);
    return;
  }

  // Video state and NDI output one after the other, never nested here.
  const auto [generation, attempt] = links_.video.with(
      [](const PlayerVideoState& video) { return std::pair(video.pipelineGeneration, video.pipelineAttemptID); });
  links_.video.with([](PlayerVideoState& video) { video.ndiOutputColorFailureReported = false; });
  auto previous = ndi_.with([&](PlayerNdiOutputState& ndi) {
    ndi.ndiOutputGeneration = generation;
    ndi.ndiOutputAttemptID = attempt;
    ndi.ndiOutputFrameMetadata.reset();
    return std::exchange(ndi.ndiOutput, sender);
  });
  if (previous && previous != sender) previous->stop();

  state.isNDIOutputEnabled.set(true);
  installNDIExternalPlayout();
  state.ndiConnectionCount.set(0);
  state.errorMessage.set(std::nullopt);
}

void PlayerOutputs::reportNDIColourFailure(std::string description, std::uint64_t generation,
                                           std::optional<platform::Uuid> attempt) {
  const bool first = links_.video.with([&](PlayerVideoState& video) {
    if (!video.isPipeline(generation, attempt) || video.ndiOutputColorFailureReported) return false;
    video.ndiOutputColorFailureReported = true;
    return true;
  });
  if (!first) return;
  launchIsolatedTask(*links_.runtime.mainLoop,
                     [weakSelf = weak_from_this(), owner = links_.owner,
                      message = "NDI output could not prepare the video colour: " + std::move(description), generation,
                      attempt = std::move(attempt)]() mutable {
                       const auto keepOwner = owner.lock();
                       const auto self = keepOwner ? weakSelf.lock() : nullptr;
                       if (!self || !self->links_.publisher.published().isNDIOutputEnabled.value()) return;
                       if (!self->links_.publisher.isCurrentPipelineOfActiveConnection(generation, attempt)) return;
                       self->links_.publisher.published().errorMessage.set(std::move(message));
                     });
}

std::shared_ptr<capture::QELNDISender> PlayerOutputs::ndiSenderForAttempt(
    const PlayerNdiOutputState& ndi, std::uint64_t generation, const std::optional<platform::Uuid>& attempt) {
  if (!ndi.ndiOutputGeneration || *ndi.ndiOutputGeneration != generation || ndi.ndiOutputAttemptID != attempt)
    return nullptr;
  return ndi.ndiOutput;
}

std::shared_ptr<media::ExternalVideoPlayout> PlayerOutputs::ndiPlayoutForAttempt(
    std::uint64_t generation, const std::optional<platform::Uuid>& attempt) {
  return links_.presenter.tapFor(media::VideoPresenter::Tap::ndi, generation, attempt);
}

void PlayerOutputs::stopNDIOutput() {
  auto playout = links_.presenter.setTap(media::VideoPresenter::Tap::ndi, nullptr);
  if (playout) playout->stop();
  auto sender = ndi_.with([](PlayerNdiOutputState& ndi) {
    ndi.ndiOutputGeneration.reset();
    ndi.ndiOutputAttemptID.reset();
    ndi.ndiOutputFrameMetadata.reset();
    return std::exchange(ndi.ndiOutput, nullptr);
  });
  if (sender) sender->stop();
  links_.publisher.published().isNDIOutputEnabled.set(false);
  links_.publisher.published().ndiConnectionCount.set(0);
}

void PlayerOutputs::refreshNDIConnectionCount() {
  if (!links_.publisher.published().isNDIOutputEnabled.value()) return;
  // Asked after the lock is released: the sender takes its own.
  const auto sender = ndi_.with([](const PlayerNdiOutputState& ndi) { return ndi.ndiOutput; });
  links_.publisher.published().ndiConnectionCount.set(sender ? sender->connectionCount() : 0);
}

// ---- Deliveries (the NDI playout's queues) ----

void PlayerOutputs::deliverNDIVideoFrame(std::shared_ptr<platform::PixelBuffer> picture, platform::MediaTime pts,
                                         std::optional<core::ReviewFrameReference> reviewSource,
                                         std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  // 1. Graded when the LUT reaches the outputs; a failed grade goes out
  // ungraded (its message shown once).
  auto grade = gradeFrameForOutput(picture, false, generation, attempt);
  if (!grade) return;
  const auto range = grade->rangeOverride;

  // 2. What the frame is prepared for.
  struct Plan {
    NdiFrameRate rate;
    PlayerOutputColorTarget target = PlayerOutputColorTarget::matchSource;
    PlayerOutputDataLevels levels = PlayerOutputDataLevels::automatic;
  };
  const auto plan = links_.video.with([&](const PlayerVideoState& video) -> std::optional<Plan> {
    if (!video.isPipeline(generation, attempt) || video.inputRangeOverrideForCallback != range) return std::nullopt;
    return Plan{ndiFrameRate(reviewSource),
                grade->graded ? PlayerOutputColorTarget::matchSource : video.outputColorTargetForCallback,
                video.ndiOutputLevelsForCallback};
  });
  if (!plan) return;

  // 3. No lock held: the preparation may convert on the GPU.
  assertNoViewModelLockHeld();
  auto prepared =
      prepareNDIOutputFrame(grade->buffer, plan->target, grade->graded ? std::nullopt : range, plan->levels);
  if (ndiPreparationProbe_) ndiPreparationProbe_();
  if (!prepared) {
    reportNDIColourFailure(prepared.error().description(), generation, attempt);
    return;
  }

  // 4-6. Nothing it was prepared for changed, and the sender serves this
  // pipeline; NDI output is taken before video state is let go.
  std::optional<Guarded<PlayerVideoState>::Locked> video(links_.video.lock());
  const bool unchanged =
      (*video)->isPipeline(generation, attempt) && (*video)->inputRangeOverrideForCallback == range &&
      (*video)->ndiOutputLevelsForCallback == plan->levels &&
      (grade->graded ? (*video)->applyLUTToExternalOutputs : (*video)->outputColorTargetForCallback == plan->target);
  if (!unchanged) return;
  std::optional<Guarded<PlayerNdiOutputState>::Locked> ndi(ndi_.lock());
  video.reset();
  auto sender = ndiSenderForAttempt(**ndi, generation, attempt);
  if (!sender) return;

  // 7. The colour text is rebuilt only when the contract changes.
  const auto& [buffer, contract] = *prepared;
  auto& cached = (*ndi)->ndiOutputFrameMetadata;
  if (!cached || cached->color != contract) cached = NdiOutputFrameMetadata{contract, ndiColorInfo(contract)};
  const std::string metadata = cached->xml;
  ndi.reset();

  // 8.
  sender->sendVideoFrame(buffer, pts, plan->rate.numerator, plan->rate.denominator, metadata);
}

void PlayerOutputs::deliverNDIAudio(core::CapturedAudioSamples samples, platform::MediaTime pts,
                                    std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  if (samples.format != core::AudioSampleFormat::float32) return;
  if (!ndiFitsPositiveInt32(samples.channelCount) || !ndiFitsPositiveInt32(samples.sampleRate)) return;
  const std::size_t bytes = core::byteCount(samples.data);
  const std::size_t frameBytes = 4 * static_cast<std::size_t>(samples.channelCount);
  if (bytes % frameBytes != 0) return;
  const std::size_t sampleCount = bytes / frameBytes;
  if (sampleCount < 1 || sampleCount > static_cast<std::size_t>(kNdiInt32Max)) return;

  const auto sender =
      ndi_.with([&](const PlayerNdiOutputState& ndi) { return ndiSenderForAttempt(ndi, generation, attempt); });
  if (!sender) return;

  // The block's bytes are floats; copied only when they do not sit where a
  // float may be read.
  const auto* data = samples.data->data();
  std::vector<float> aligned;
  const float* floats = nullptr;
  if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
    floats = reinterpret_cast<const float*>(data);
  } else {
    aligned.resize(bytes / sizeof(float));
    std::memcpy(aligned.data(), data, bytes);
    floats = aligned.data();
  }
  sender->sendAudioSamplesInterleaved(floats, static_cast<std::int32_t>(sampleCount),
                                      static_cast<std::int32_t>(samples.channelCount),
                                      static_cast<std::int32_t>(samples.sampleRate), pts);
}

void PlayerOutputs::setNdiPreparationProbeForTesting(std::function<void()> probe) {
  ndiPreparationProbe_ = std::move(probe);
}

// ---- Colour (any thread) ----

std::expected<PreparedNdiFrame, color::ManagedVideoProcessingError> PlayerOutputs::prepareNDIOutputFrame(
    const std::shared_ptr<platform::PixelBuffer>& buffer, PlayerOutputColorTarget target,
    std::optional<SignalRange> inputLevels, PlayerOutputDataLevels ndiLevels) {
  if (!buffer) return std::unexpected(color::ManagedVideoProcessingError::unsupportedSource("no picture"));
  const auto source = color::VideoColorDetection::fromPixelBuffer(*buffer).contract;
  const auto contract = outputsNdiTargetContract(source, target, ndiLevels);
  // Only the SDR target asks for 8 bits; every other one keeps the source's
  // depth.
  const std::optional<core::BitDepth> bitDepth =
      target == PlayerOutputColorTarget::rec709SDR ? std::optional(core::BitDepth::bit8) : std::nullopt;
  return media::ManagedVideoFrameProcessor::prepareForOutput(buffer, contract, inputLevels, std::nullopt, bitDepth);
}

std::string PlayerOutputs::ndiColorInfo(const VideoColorContract& contract) {
  if (contract.isHDR()) return capture::QELNDIHDRColorInfoXML(contract.transfer == VTTransferFunction::pq);
  const std::string_view primaries = contract.primaries == VTColorPrimaries::bt2020 ? "bt_2020" : "bt_709";
  std::string_view matrix = "bt_709";
  switch (contract.matrix) {
    case VTMatrixCoefficients::bt709: matrix = "bt_709"; break;
    case VTMatrixCoefficients::bt2020nc: matrix = "bt_2020"; break;
    case VTMatrixCoefficients::bt601: matrix = "bt_601"; break;
  }
  return capture::QELNDIColorInfoXML(primaries, "bt_709", matrix, contract.range == SignalRange::full);
}

}  // namespace qel::app
