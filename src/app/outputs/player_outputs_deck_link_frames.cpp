// The DeckLink output once it runs: every frame the DeckLink playout
// releases is checked against the pipeline, observed by the format state,
// graded, prepared in the output's colour and scheduled on the card's
// timeline with the audio that waited for it (the output's sound, drained
// right after the frame that anchors the timeline); and on the main loop
// the reactions to what the frames reveal: a stream whose format changed, a
// card that refuses the programme's audio, and the problems worth one
// message.
//
// Threads: deliverDeckLinkVideoFrame runs on the DeckLink playout's queue.
// Every lock it takes only copies or moves fields: the video state alone
// (the pipeline, the colour settings), the audio state inside the
// publisher (its identity and delay, let go before it returns), the
// DeckLink output state for the format state's look at the frame, and the
// DeckLink output state again for the schedule, with the video state taken
// and let go inside it to re-check the settings. The card is called under
// the DeckLink output lock alone; log lines, main-loop hops and a card's
// stop come after it is let go. Colour preparation runs with no lock held.
//
// Why the order holds: the frame that anchors the timeline and the drain of
// the preroll happen under one hold of the DeckLink output lock, and the
// audio road hands each block to the sound under that same lock, so a block
// is either in the preroll before the drain or on the anchored timeline
// after it. A LUT change takes the DeckLink output lock and then the video
// state, so the settings a frame is checked against under the DeckLink
// output lock stay the same until its schedule ends. The card's completions
// arrive on its own thread and must find no lock of ours held: the handler
// installed at the start only asserts that. Everything else runs on the main
// loop, reached through hops that drop themselves once the outputs' owner,
// the pipeline, the connection attempt or the running card changed.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/base/app_lock_ranks.hpp"
#include "app/base/player_published_state.hpp"
#include "app/base/player_runtime.hpp"
#include "app/base/task_launch.hpp"
#include "app/outputs/deck_link_audio_block.hpp"
#include "app/outputs/player_deck_link_output_state.hpp"
#include "app/outputs/player_deck_link_sound.hpp"
#include "app/outputs/player_outputs.hpp"
#include "app/outputs/player_publisher.hpp"
#include "app/video_road/player_video_state.hpp"
#include "capture/decklink/decklink_video_format.hpp"
#include "capture/decklink/qel_decklink_output_device.hpp"
#include "capture/decklink_output_device.hpp"
#include "capture/decklink_output_format_state.hpp"
#include "color/core_video_color_metadata.hpp"
#include "color/video_color_signal.hpp"
#include "core/review_frame_reference.hpp"
#include "core/video_encoder_config.hpp"
#include "media/color_revision_attachments.hpp"
#include "media/managed_video_frame_processor.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::app {

namespace {

using capture::DeckLinkOutputFormatState;
using capture::DeckLinkPixelFormat;
using capture::DeckLinkVideoFormat;
using core::VideoColorContract;
using core::VTColorPrimaries;
using core::VTMatrixCoefficients;
using core::VTTransferFunction;
using platform::MediaTime;

constexpr std::string_view kOutputBitDepthAttachment = "com.qel.player.output-bit-depth";
constexpr std::string_view kRejectedFramePrefix = "DeckLink output rejected a frame: ";
constexpr std::string_view kOutputFailedPrefix = "DeckLink output failed: ";
constexpr std::string_view kRestoreFallbackText = "DeckLink output failed.";

const std::shared_ptr<spdlog::logger>& playbackLog() {
  static const auto log = platform::logger("qel.app.playback");
  return log;
}

bool outputTargetIsHDR(PlayerOutputColorTarget target, const VideoColorContract& frame) {
  switch (target) {
    case PlayerOutputColorTarget::matchSource: return frame.isHDR();
    case PlayerOutputColorTarget::rec709SDR: return false;
    case PlayerOutputColorTarget::rec2020PQ:
    case PlayerOutputColorTarget::rec2020HLG: return true;
  }
  return false;
}

// The deeper of the decoded stream's advertised depth and the buffer's own.
std::int64_t frameBitDepth(const platform::PixelBuffer& buffer) {
  std::int64_t advertised = 0;
  if (const auto number = buffer.attachments().number(kOutputBitDepthAttachment);
      number && *number >= 1 && *number <= 64)
    advertised = static_cast<std::int64_t>(*number);
  const auto* info = platform::pixelFormatInfo(buffer.pixelFormat());
  return std::max<std::int64_t>(advertised, info ? info->bitDepth : 0);
}

std::uint8_t hdrTransferCode(VTTransferFunction transfer) {
  return transfer == VTTransferFunction::pq ? capture::OutputHDRMetadata::kPQ : capture::OutputHDRMetadata::kHLG;
}

color::TransferFunction colourTransfer(VTTransferFunction transfer) {
  return transfer == VTTransferFunction::pq ? color::TransferFunction::pq : color::TransferFunction::hlg;
}

// Whether an SDR frame may go to the card as it is.
bool sendsUnchanged(const platform::PixelBuffer& buffer, const VideoColorContract& contract,
                    PlayerOutputColorTarget target, std::optional<core::SignalRange> rangeOverride,
                    std::int32_t pixelFormat) {
  const auto detection = color::VideoColorDetection::fromPixelBuffer(buffer);
  if (detection.contract != contract) return false;
  const auto range = color::isFullRangeSignal(buffer.pixelFormat(), rangeOverride) ? core::SignalRange::full
                                                                                   : core::SignalRange::video;
  if (range != contract.range) return false;
  const bool untaggedAllowed = target == PlayerOutputColorTarget::matchSource && !detection.contract.isHDR();
  if (detection.hasAssumptions() && !untaggedAllowed) return false;
  const auto* info = platform::pixelFormatInfo(buffer.pixelFormat());
  if (!info || info->planeCount != 2) return false;
  if (pixelFormat == DeckLinkPixelFormat::rgb10 && buffer.pixelFormat() != platform::fourCC("x444")) return false;
  return !buffer.attachments().contains(color::VideoColorSignal::issueAttachmentKey);
}

}  // namespace

VideoColorContract PlayerOutputs::deckLinkOutputContract(PlayerOutputColorTarget target,
                                                         const VideoColorContract& source) {
  const auto range = source.range;
  const VideoColorContract rec709{VTColorPrimaries::bt709, VTTransferFunction::bt709, VTMatrixCoefficients::bt709,
                                  range};
  switch (target) {
    case PlayerOutputColorTarget::rec709SDR: return rec709;
    case PlayerOutputColorTarget::rec2020PQ:
      return {VTColorPrimaries::bt2020, VTTransferFunction::pq, VTMatrixCoefficients::bt2020nc, range};
    case PlayerOutputColorTarget::rec2020HLG:
      return {VTColorPrimaries::bt2020, VTTransferFunction::hlg, VTMatrixCoefficients::bt2020nc, range};
    case PlayerOutputColorTarget::matchSource: break;
  }
  if (source.isHDR()) return {VTColorPrimaries::bt2020, source.transfer, VTMatrixCoefficients::bt2020nc, range};
  switch (source.primaries) {
    case VTColorPrimaries::bt2020:
      return {VTColorPrimaries::bt2020, VTTransferFunction::bt709, VTMatrixCoefficients::bt2020nc, range};
    case VTColorPrimaries::smpteC:
    case VTColorPrimaries::ebu3213:
      return {source.primaries, VTTransferFunction::bt709, VTMatrixCoefficients::bt601, range};
    case VTColorPrimaries::bt709:
    case VTColorPrimaries::displayP3:
    case VTColorPrimaries::dciP3: break;
  }
  return rec709;
}

// ---- Hops and reports (main loop) ----

bool PlayerOutputs::deckLinkHopIsCurrent(std::uint64_t generation, const std::optional<platform::Uuid>& attempt,
                                         const std::shared_ptr<capture::DeckLinkOutputDevice>& device) {
  if (!links_.publisher.isCurrentPipelineOfActiveConnection(generation, attempt)) return false;
  if (!device) return true;
  return deckLink_.with([&](const PlayerDeckLinkOutputState& output) { return output.deckLinkOutput == device; });
}

void PlayerOutputs::postDeckLinkHop(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                    std::shared_ptr<capture::DeckLinkOutputDevice> device,
                                    std::function<void(PlayerOutputs&)> work) {
  assertNoViewModelLockHeld();
  launchIsolatedTask(*links_.runtime.mainLoop,
                     [weakSelf = weak_from_this(), owner = links_.owner, generation, attempt = std::move(attempt),
                      device = std::move(device), work = std::move(work)] {
                       const auto keepOwner = owner.lock();
                       const auto self = keepOwner ? weakSelf.lock() : nullptr;
                       if (!self || !self->deckLinkHopIsCurrent(generation, attempt, device)) return;
                       work(*self);
                     });
}

void PlayerOutputs::reportDeckLinkVideoProblem(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                               std::shared_ptr<capture::DeckLinkOutputDevice> device,
                                               std::string message, bool stop, bool force) {
  if (!deckLinkHopIsCurrent(generation, attempt, device)) return;
  if (!links_.publisher.published().isDeckLinkOutputEnabled.value()) return;
  if (stop) {
    stopDeckLinkOutput();
  } else if (!force && deckLinkVideoFailureReported_) {
    return;
  }
  deckLinkVideoFailureReported_ = true;
  links_.publisher.published().errorMessage.set(std::move(message));
}

void PlayerOutputs::setDeckLinkVideoFailureReportedForTesting(bool reported) {
  assertOnMainLoop();
  deckLinkVideoFailureReported_ = reported;
}

void PlayerOutputs::setDeckLinkSchedulingProbeForTesting(std::function<void()> probe) {
  deckLinkSchedulingProbe_ = std::move(probe);
}

bool PlayerOutputs::deckLinkVideoFailureReportedForTesting() const {
  assertOnMainLoop();
  return deckLinkVideoFailureReported_;
}

// ---- Per-frame output (the DeckLink playout's queue) ----

void PlayerOutputs::deliverDeckLinkVideoFrame(std::shared_ptr<platform::PixelBuffer> picture, platform::MediaTime pts,
                                              std::optional<core::ReviewFrameReference> reviewSource,
                                              std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  // 1. The frame, its pipeline and the audio pipeline it plays with.
  if (!picture || !pts.isNumeric()) return;
  if (!links_.video.with([&](const PlayerVideoState& video) { return video.isPipeline(generation, attempt); })) return;
  if (const auto audio = links_.publisher.programmeAudio(); audio.generation != generation || audio.attempt != attempt)
    return;
  // 2-3.
  const auto source = deckLinkSourceFormat(reviewSource, 0, std::nullopt);
  const auto frameContract = color::VideoColorDetection::fromPixelBuffer(*picture).contract;
  const auto bitDepth = frameBitDepth(*picture);
  // 4.
  const bool requiresHDR = links_.video.with([&](const PlayerVideoState& video) {
    return !video.applyLUTToExternalOutputs && outputTargetIsHDR(video.outputColorTargetForCallback, frameContract);
  });
  const auto now = links_.runtime.clocks->monotonicNow();

  // 5. The format state sees the frame; it may ask for a restart.
  struct Observed {
    std::shared_ptr<capture::DeckLinkOutputDevice> device;
    std::optional<DeckLinkOutputFormatState::Change> change;
    DeckLinkVideoFormat newSource;
    std::optional<DeckLinkOutputFormatState> limits;
    bool fits = false;
    bool becameFit = false;
  } observed;
  {
    auto output = deckLink_.lock();
    const auto& state = output->deckLinkVideoFormat;
    if (!state || state->restartPending() || !output->deckLinkOutput) return;
    observed.device = output->deckLinkOutput;
    const bool fitBefore = state->framesFitMode();
    observed.change =
        state->observeDecodedFrame(picture->width(), picture->height(), source,
                                   bitDepth >= 1 ? std::optional(bitDepth) : std::nullopt, requiresHDR, now);
    observed.newSource = state->source();
    observed.fits = state->framesFitMode();
    observed.becameFit = observed.fits && !fitBefore;
    if (observed.fits) observed.limits = *state;
  }
  if (observed.change) {
    if (observed.change->kind == DeckLinkOutputFormatState::Change::Kind::restart) {
      postDeckLinkHop(generation, attempt, observed.device,
                      [previous = observed.change->previous, next = observed.newSource](PlayerOutputs& self) {
                        self.reconfigureDeckLinkForStreamChange(previous, next);
                      });
    } else {
      postDeckLinkHop(
          generation, attempt, observed.device,
          [generation, attempt, device = observed.device, message = observed.change->message](PlayerOutputs& self) {
            self.reportDeckLinkVideoProblem(generation, attempt, device, message, false, true);
          });
    }
  }
  if (observed.becameFit) {
    postDeckLinkHop(generation, attempt, nullptr, [](PlayerOutputs& self) { self.restartDeckLinkForAudioChange(); });
  }
  if (!observed.fits) return;

  // 6. The LUT, with no lock held.
  auto grade = gradeFrameForOutput(picture, true, generation, attempt);
  if (!grade || !grade->buffer) return;
  const auto stamp = media::readColorRevisionAttachments(*picture);

  // 7. What the frame is prepared for, and the source's colour when the
  // frame belongs to the colour state in force.
  struct Plan {
    PlayerOutputColorTarget target = PlayerOutputColorTarget::matchSource;
    std::optional<color::ColorConfiguration> sourceColour;
  };
  const auto plan = links_.video.with([&](const PlayerVideoState& video) -> std::optional<Plan> {
    if (!video.isPipeline(generation, attempt) || video.applyLUTToExternalOutputs != grade->graded ||
        video.inputRangeOverrideForCallback != grade->rangeOverride)
      return std::nullopt;
    Plan result;
    result.target = grade->graded ? PlayerOutputColorTarget::rec709SDR : video.outputColorTargetForCallback;
    if (stamp && *stamp == video.colorRevisionPolicy.current) result.sourceColour = video.sourceAutoColorConfig;
    return result;
  });
  if (!plan) return;

  // 8. Colour preparation, with no lock held.
  assertNoViewModelLockHeld();
  const auto& buffer = grade->buffer;
  const auto bufferContract = color::VideoColorDetection::fromPixelBuffer(*buffer).contract;
  const auto contract = observed.limits->outputColorContract(deckLinkOutputContract(plan->target, bufferContract));
  const auto range = grade->graded ? std::nullopt : grade->rangeOverride;
  const auto pixelFormat = observed.limits->pixelFormat();
  std::shared_ptr<platform::PixelBuffer> toSend;
  VideoColorContract sentContract = contract;
  std::optional<capture::OutputHDRMetadata> hdrMetadata;
  std::optional<std::string> failure;
  if (contract.isHDR()) {
    auto prepared =
        media::ManagedVideoFrameProcessor::prepareForOutput(buffer, contract, range, std::nullopt, std::nullopt);
    if (!prepared) {
      failure = prepared.error().description();
    } else {
      toSend = std::move(prepared->first);
      sentContract = prepared->second;
      const auto transfer = colourTransfer(contract.transfer);
      std::optional<color::HDRInfo> frameInfo;
      if (auto info = color::HDRInfo::fromPixelBuffer(*buffer); info.transferFunction == transfer)
        frameInfo = std::move(info);
      std::optional<color::HDRMetadata> sourceMetadata;
      if (plan->sourceColour && plan->sourceColour->transfer == transfer)
        sourceMetadata = plan->sourceColour->hdrMetadata;
      hdrMetadata = capture::OutputHDRMetadata::make(hdrTransferCode(contract.transfer), frameInfo, sourceMetadata);
    }
  } else if (sendsUnchanged(*buffer, contract, plan->target, range, pixelFormat)) {
    toSend = buffer;
  } else {
    core::VideoEncoderConfig config;
    config.width = buffer->width();
    config.height = buffer->height();
    config.bitDepth = pixelFormat == DeckLinkPixelFormat::yuv8 ? core::BitDepth::bit8 : core::BitDepth::bit10;
    config.chromaSubsampling =
        pixelFormat == DeckLinkPixelFormat::rgb10 ? core::ChromaSubsampling::yuv444 : core::ChromaSubsampling::yuv422;
    config.signalRange = contract.range;
    config.colorPrimaries = contract.primaries;
    config.transferFunction = contract.transfer;
    config.matrixCoefficients = contract.matrix;
    auto converted = media::ManagedVideoFrameProcessor::processFrame(buffer, config, range, std::nullopt);
    if (converted)
      toSend = std::move(*converted);
    else
      failure = converted.error().description();
  }
  if (failure || !toSend) {
    postDeckLinkHop(
        generation, attempt, observed.device,
        [generation, attempt, device = observed.device,
         message = std::string(kRejectedFramePrefix) + failure.value_or("no picture")](PlayerOutputs& self) {
          self.reportDeckLinkVideoProblem(generation, attempt, device, message, false, false);
        });
    return;
  }

  // 9. Scheduling: the audio figures are copied first (the audio state lock
  // is let go inside the publisher), then the card is called under the
  // DeckLink output lock alone; what it leaves to do follows the release.
  const auto audio = links_.publisher.programmeAudio();
  if (audio.generation != generation || audio.attempt != attempt) return;
  const DeckLinkFrameToSchedule frame{.device = observed.device,
                                      .generation = generation,
                                      .attempt = attempt,
                                      .lutApplied = grade->graded,
                                      .rangeOverride = grade->rangeOverride,
                                      .target = plan->target,
                                      .pts = pts,
                                      .buffer = std::move(toSend),
                                      .contract = sentContract,
                                      .hdrMetadata = hdrMetadata ? &*hdrMetadata : nullptr};
  std::optional<DeckLinkScheduleOutcome> outcome;
  {
    auto output = deckLink_.lock();
    if (output->deckLinkOutput == frame.device && output->deckLinkVideoFormat &&
        !output->deckLinkVideoFormat->restartPending())
      outcome = scheduleDeckLinkFrame(*output, frame, audio.outputDelayMs);
  }
  if (outcome) finishDeckLinkSchedule(frame, std::move(*outcome));
}

PlayerOutputs::DeckLinkScheduleOutcome PlayerOutputs::scheduleDeckLinkFrame(PlayerDeckLinkOutputState& output,
                                                                            const DeckLinkFrameToSchedule& frame,
                                                                            double audioOutputDelayMs) {
  DeckLinkScheduleOutcome outcome;
  // 1-2. The settings the frame was prepared for, read under the video
  // state lock inside this one (so that a LUT change, which takes both,
  // falls wholly before or after this schedule) and let go before the card
  // is called.
  const bool unchanged = links_.video.with([&](const PlayerVideoState& video) {
    return video.isPipeline(frame.generation, frame.attempt) && video.applyLUTToExternalOutputs == frame.lutApplied &&
           video.inputRangeOverrideForCallback == frame.rangeOverride &&
           (frame.lutApplied || video.outputColorTargetForCallback == frame.target);
  });
  if (!unchanged) return outcome;
  assertNoViewModelLockHeldButDeckLinkOutput();
  if (deckLinkSchedulingProbe_) deckLinkSchedulingProbe_();
  const auto& current = frame.device;
  auto& state = *output.deckLinkVideoFormat;
  auto& sound = output.sound;
  auto& timeline = sound.timeline();

  // 3. The card's clock, or one frame of the mode without it.
  std::optional<MediaTime> hardwareTime;
  MediaTime frameDuration(state.mode().rateDenominator, state.mode().rateNumerator);
  if (const auto timing = current->hardwareTiming(); timing && current->isRunning()) {
    hardwareTime = timing->streamTime;
    frameDuration = timing->frameDuration;
  }

  // 4. A jump in presentation time starts the timeline afresh.
  std::optional<MediaTime> streamTime;
  if (timeline.shouldReorigin(frame.pts, hardwareTime)) {
    streamTime = timeline.reorigin(frame.pts, current->nextVideoFrameTime(), hardwareTime, frameDuration);
    sound.clearPreroll();
    if (auto flushed = current->flushBufferedAudio(); !flushed)
      outcome.audioFlushFailure = flushed.error().description();
    outcome.reanchoredAt = frame.pts.seconds();
  } else {
    streamTime = timeline.videoStreamTime(frame.pts, hardwareTime, frameDuration, false);
    if (!streamTime) return outcome;
  }

  // 5-6.
  std::optional<capture::OutputHDRMetadata> hdrMetadata;
  if (output.deckLinkHDRForCallback && frame.hdrMetadata) hdrMetadata = *frame.hdrMetadata;
  const auto scheduled = state.applyOutputColor(
      frame.contract, hdrMetadata, [&](bool rec2020) { current->setRec2020Output(rec2020); },
      [&](bool rec2020, const std::optional<capture::OutputHDRMetadata>& metadata) {
        return current->schedule(frame.buffer, *streamTime, std::nullopt,
                                 capture::DeckLinkOutputFrameColor{.rec2020 = rec2020, .hdrMetadata = metadata}, false);
      });
  if (!scheduled) {
    if (scheduled.error().kind != capture::DeckLinkOutputError::Kind::queueFull)
      outcome.rejected = scheduled.error().description();
    return outcome;
  }
  if (!*scheduled) return outcome;

  // 7. The frame anchors the timeline; the audio that waited for it follows
  // under the same lock, which the audio road's blocks take too.
  timeline.noteVideoScheduled(frame.pts, *streamTime, frameDuration);
  outcome.audioFailure = sound.drainPreroll(*current, audioOutputDelayMs);

  // 8. The card's clock starts once enough frames wait; a card that would
  // not start is fenced here and stopped once the lock is let go.
  if (auto started = current->startScheduledPlaybackIfReady(); !started) {
    state.markRestartPending();
    sound.fence();
    outcome.startFailure = started.error().description;
  }
  return outcome;
}

void PlayerOutputs::finishDeckLinkSchedule(const DeckLinkFrameToSchedule& frame, DeckLinkScheduleOutcome outcome) {
  assertNoViewModelLockHeld();
  if (outcome.audioFlushFailure)
    playbackLog()->info("[Player] Blackmagic audio flush after a timestamp jump failed: {}",
                        *outcome.audioFlushFailure);
  if (outcome.reanchoredAt)
    playbackLog()->info("[Player] Blackmagic timeline re-anchored after a timestamp jump to {:.3f} s",
                        *outcome.reanchoredAt);
  const auto& device = frame.device;
  if (outcome.rejected) {
    postDeckLinkHop(frame.generation, frame.attempt, device,
                    [generation = frame.generation, attempt = frame.attempt, device,
                     message = std::string(kRejectedFramePrefix) + *outcome.rejected](PlayerOutputs& self) {
                      self.reportDeckLinkVideoProblem(generation, attempt, device, message, false, false);
                    });
  }
  if (outcome.audioFailure) {
    postDeckLinkHop(frame.generation, frame.attempt, nullptr,
                    [generation = frame.generation, attempt = frame.attempt, device,
                     text = std::move(*outcome.audioFailure)](PlayerOutputs& self) mutable {
                      self.reportDeckLinkOutputError(generation, attempt, device, std::move(text));
                    });
  }
  if (outcome.startFailure) {
    postDeckLinkHop(frame.generation, frame.attempt, device,
                    [generation = frame.generation, attempt = frame.attempt, device,
                     message = std::string(kOutputFailedPrefix) + *outcome.startFailure](PlayerOutputs& self) {
                      self.reportDeckLinkVideoProblem(generation, attempt, device, message, true, false);
                    });
    device->stop();
  }
}

// ---- Reconfiguration (main loop) ----

void PlayerOutputs::reconfigureDeckLinkForStreamChange(std::optional<DeckLinkVideoFormat> previous,
                                                       DeckLinkVideoFormat newSource) {
  auto& state = links_.publisher.published();
  if (!state.isDeckLinkOutputEnabled.value()) return;
  // 1-2.
  const auto currentMode = state.selectedDisplayModeIndex.value();
  const auto currentFormat = state.selectedPixelFormat.value();
  if (!previous) {
    restartDeckLinkWithMode(newSource, currentMode, currentFormat);
    restartDeckLinkForAudioChange();
    return;
  }

  // 3. The best mode for the new source, 10-bit first.
  const auto modes = state.deckLinkDisplayModes.value();
  std::vector<DeckLinkVideoFormat> formats;
  formats.reserve(modes.size());
  for (const auto& mode : modes) formats.push_back(DeckLinkVideoFormat::fromDisplayMode(mode));
  std::shared_ptr<capture::QELDeckLinkOutputDevice> bridge;
  const auto& devices = state.deckLinkOutputDevices.value();
  if (const auto index = state.selectedDeckLinkDeviceIndex.value();
      index >= 0 && static_cast<std::size_t>(index) < devices.size())
    bridge = capture::QELDeckLinkOutputDevice::create(devices[static_cast<std::size_t>(index)]);
  const auto connection = state.selectedVideoConnection.value();

  for (std::size_t f = 0; f < DeckLinkPixelFormat::yuvFormats.size(); ++f) {
    const auto format = DeckLinkPixelFormat::yuvFormats[f];
    const bool lastFormat = f + 1 == DeckLinkPixelFormat::yuvFormats.size();
    const auto supported = [&](std::int64_t index) {
      return bridge && bridge->supportsDisplayMode(modes[static_cast<std::size_t>(index)].displayMode,
                                                   static_cast<std::uint32_t>(format), connection);
    };
    // The bridge is asked under the lock: its own locks rank above it and
    // it calls no view-model code.
    const auto decision = deckLink_.with(
        [&](PlayerDeckLinkOutputState& output) -> std::optional<DeckLinkOutputFormatState::RestartDecision> {
          if (!output.deckLinkVideoFormat) return std::nullopt;
          return output.deckLinkVideoFormat->selectMode(formats, supported);
        });
    if (!decision) break;
    using Kind = DeckLinkOutputFormatState::RestartDecision::Kind;
    if (decision->kind == Kind::reconfigure) {
      const auto k = decision->modeIndex;
      if (k != currentMode || format != currentFormat) {
        playbackLog()->info("[Player] Reconfiguring Blackmagic output for stream change {} \u2192 {}",
                            previous->summary(), newSource.summary());
        restartDeckLinkWithMode(newSource, k, format);
      } else {
        clearDeckLinkRestartPending();
        const auto& modeFormat = formats[static_cast<std::size_t>(k)];
        state.errorMessage.set(modeFormat.matchesIgnoringScan(newSource)
                                   ? std::nullopt
                                   : std::optional(capture::deckLinkModeMismatchMessage(newSource, modeFormat)));
      }
      break;
    }
    if (decision->kind == Kind::unchanged) {
      if (format != currentFormat)
        restartDeckLinkWithMode(newSource, currentMode, format);
      else
        state.errorMessage.set(std::nullopt);
      break;
    }
    if (lastFormat) {
      state.errorMessage.set(decision->message);
      break;
    }
  }
  // 5.
  restartDeckLinkForAudioChange();
}

void PlayerOutputs::restartDeckLinkWithMode(DeckLinkVideoFormat source, std::int64_t modeIndex,
                                            std::int32_t pixelFormat) {
  auto& state = links_.publisher.published();
  // 1. The running state, to fall back on.
  const auto running =
      deckLink_.with([](PlayerDeckLinkOutputState& output) -> std::optional<DeckLinkOutputFormatState> {
        if (!output.deckLinkVideoFormat) return std::nullopt;
        return *output.deckLinkVideoFormat;
      });
  const auto deviceIndex = state.selectedDeckLinkDeviceIndex.value();
  if (!running || deviceIndex < 0 ||
      static_cast<std::size_t>(deviceIndex) >= state.deckLinkOutputDevices.value().size()) {
    clearDeckLinkRestartPending();
    return;
  }

  // 2.
  const auto oldModeIndex = state.selectedDisplayModeIndex.value();
  const auto oldPixelFormat = state.selectedPixelFormat.value();
  stopDeckLinkOutput();
  startDeckLinkOutput(source, DeckLinkOutputChoice{modeIndex, pixelFormat}, std::nullopt);
  if (state.isDeckLinkOutputEnabled.value() || state.viewerWatermarkPolicy.value().enabled) return;

  // 3. One restore on the old mode; no further attempt.
  const std::string previousText = state.errorMessage.value().value_or(std::string(kRestoreFallbackText));
  const auto oldMode = running->mode();
  startDeckLinkOutput(oldMode, DeckLinkOutputChoice{oldModeIndex, oldPixelFormat}, running->fallingBack(source));
  if (state.isDeckLinkOutputEnabled.value()) {
    state.errorMessage.set(previousText + " Restored Blackmagic output at " + oldMode.summary() + ".");
  } else {
    state.errorMessage.set(previousText + " Restoring Blackmagic output at " + oldMode.summary() + " also failed. " +
                           state.errorMessage.value().value_or(""));
  }
}

void PlayerOutputs::clearDeckLinkRestartPending() {
  deckLink_.with([](PlayerDeckLinkOutputState& output) {
    if (output.deckLinkVideoFormat) output.deckLinkVideoFormat->clearRestartPending();
  });
}

std::optional<DeckLinkOutputFormatState> PlayerOutputs::deckLinkStateNeedingAudioRestart(std::int64_t channels) {
  return deckLink_.with([&](PlayerDeckLinkOutputState& output) -> std::optional<DeckLinkOutputFormatState> {
    auto& state = output.deckLinkVideoFormat;
    if (!state || state->restartPending() || !state->framesFitMode() || !output.deckLinkOutput) return std::nullopt;
    if (output.deckLinkOutput->acceptsAudio(kDeckLinkAudioRate, channels)) return std::nullopt;
    state->markRestartPending();
    return *state;
  });
}

void PlayerOutputs::restartDeckLinkForAudioChange() {
  auto& state = links_.publisher.published();
  if (!state.isDeckLinkOutputEnabled.value()) return;
  const auto needing = deckLinkStateNeedingAudioRestart(links_.publisher.programmeAudio().channels);
  if (!needing) return;
  const DeckLinkOutputChoice choice{state.selectedDisplayModeIndex.value(), state.selectedPixelFormat.value()};
  const auto message = state.errorMessage.value();
  stopDeckLinkOutput();
  startDeckLinkOutput(needing->mode(), choice, *needing);
  if (state.isDeckLinkOutputEnabled.value()) state.errorMessage.set(message);
}

}  // namespace qel::app
