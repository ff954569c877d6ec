// The DeckLink output once it runs: every frame the DeckLink playout
// releases is checked against the pipeline, observed by the format state,
// graded, prepared in the output's colour and scheduled on the card's
// timeline with the audio that waited for it (the DeckLink output's sound,
// drained right after the frame that anchors the timeline); and on the main
// loop the reactions to what the frames reveal: a stream whose format
// changed, a card that refuses the programme's audio, and the problems worth
// one message.
//
// Threads: deliverDeckLinkFrame runs on the DeckLink playout's queue. It
// takes the video state lock alone, then audio state with DeckLink output
// nested inside, and for the scheduling audio state, DeckLink output and
// video state in that order; the card is called under the first two (its
// own locks rank above them). Colour preparation runs with no lock held. The
// card's completions arrive on its own thread and must find no view-model
// lock held: the handler installed here only asserts that. Everything else
// runs on the main loop, reached through hops that drop themselves once the
// pipeline, the connection attempt or the running card changed.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/base/app_lock_ranks.hpp"
#include "app/base/color_revision_attachments.hpp"
#include "app/player_view_model_internal.hpp"
#include "app/outputs/player_outputs.hpp"
#include "core/captured_audio_samples.hpp"
#include "app/base/task_launch.hpp"
#include "app/outputs/player_deck_link_output_state.hpp"
#include "app/outputs/player_deck_link_sound.hpp"
#include "capture/decklink/decklink_video_format.hpp"
#include "capture/decklink/qel_decklink_output_device.hpp"
#include "capture/decklink_output_device.hpp"
#include "capture/decklink_output_format_state.hpp"
#include "color/core_video_color_metadata.hpp"
#include "color/video_color_signal.hpp"
#include "core/video_encoder_config.hpp"
#include "media/managed_video_frame_processor.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/log.hpp"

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

// Read as a number by frameBitDepth: the depth a decoded frame advertises beside the depth of its
// pixel format.
constexpr std::string_view kOutputBitDepthAttachment = "com.qel.player.output-bit-depth";
// Leads the message for a single frame that could not be prepared or scheduled; the output keeps
// running after it, whereas the next prefix goes with a message that also stops the output.
constexpr std::string_view kRejectedFramePrefix = "DeckLink output rejected a frame: ";
constexpr std::string_view kOutputFailedPrefix = "DeckLink output failed: ";
// Stands in for the first failure's text in restartDeckLinkWithMode when the failed start left no
// error message.
constexpr std::string_view kRestoreFallbackText = "DeckLink output failed.";

// The function-local static looks the logger up on first use rather than during static
// initialisation.
const std::shared_ptr<spdlog::logger>& playbackLog() {
  static const auto log = platform::logger("qel.app.playback");
  return log;
}

// The frame's own contract decides only for matchSource; a fixed target gives the same answer for
// whatever frame comes in.
bool outputTargetIsHDR(PlayerOutputColorTarget target, const VideoColorContract& frame) {
  switch (target) {
    case PlayerOutputColorTarget::matchSource: return frame.isHDR();
    case PlayerOutputColorTarget::rec709SDR: return false;
    case PlayerOutputColorTarget::rec2020PQ:
    case PlayerOutputColorTarget::rec2020HLG: return true;
  }
  // Reached only if the target holds a value outside its enumerators; such a value counts as SDR.
  return false;
}

// The deeper of the decoded stream's advertised depth and the buffer's own.
std::int64_t frameBitDepth(const platform::PixelBuffer& buffer) {
  std::int64_t advertised = 0;
  // A number outside 1 to 64 is ignored before the cast, leaving the advertised depth at 0.
  if (const auto number = buffer.attachments().number(kOutputBitDepthAttachment);
      number && *number >= 1 && *number <= 64)
    advertised = static_cast<std::int64_t>(*number);
  const auto* info = platform::pixelFormatInfo(buffer.pixelFormat());
  // An advertised 10 on an 8-bit buffer gives 10. With no usable attachment and an unknown pixel
  // format the result is 0, which deliverDeckLinkFrame passes on as no depth at all.
  return std::max<std::int64_t>(advertised, info ? info->bitDepth : 0);
}

// Whatever is not PQ becomes HLG, so this may only be called once the contract is known to be HDR.
std::uint8_t hdrTransferCode(VTTransferFunction transfer) {
  return transfer == VTTransferFunction::pq ? capture::OutputHDRMetadata::kPQ : capture::OutputHDRMetadata::kHLG;
}

// The same two-way choice in the colour library's own type, so that it can be compared with the
// transfer found in a buffer's HDR info or in the source's colour configuration. It too needs an
// HDR contract.
color::TransferFunction colourTransfer(VTTransferFunction transfer) {
  return transfer == VTTransferFunction::pq ? color::TransferFunction::pq : color::TransferFunction::hlg;
}

// Whether an SDR frame may go to the card as it is.
bool sendsUnchanged(const platform::PixelBuffer& buffer, const VideoColorContract& contract,
                    PlayerOutputColorTarget target, std::optional<core::SignalRange> rangeOverride,
                    std::int32_t pixelFormat) {
  const auto detection = color::VideoColorDetection::fromPixelBuffer(buffer);
  // Any difference between the colour found on the buffer and the colour wanted calls for a
  // conversion, so the frame cannot pass as it is.
  if (detection.contract != contract) return false;
  // Range is checked a second time because the override can overrule what the buffer itself says;
  // a buffer read as video range but overridden to full must not go out under a video-range
  // contract.
  const auto range = color::isFullRangeSignal(buffer.pixelFormat(), rangeOverride) ? core::SignalRange::full
                                                                                   : core::SignalRange::video;
  if (range != contract.range) return false;
  // A picture whose colour had to be assumed may pass only when the output follows an SDR source;
  // a fixed target takes the conversion path instead.
  const bool untaggedAllowed = target == PlayerOutputColorTarget::matchSource && !detection.contract.isHDR();
  if (detection.hasAssumptions() && !untaggedAllowed) return false;
  const auto* info = platform::pixelFormatInfo(buffer.pixelFormat());
  // Only a two-plane buffer of a known pixel format passes; packed, three-plane and unknown
  // layouts are converted.
  if (!info || info->planeCount != 2) return false;
  // An rgb10 output accepts only x444 here, which agrees with the 10-bit 4:4:4 the conversion path
  // asks for; a 4:2:0 or 4:2:2 buffer has to be converted first.
  if (pixelFormat == DeckLinkPixelFormat::rgb10 && buffer.pixelFormat() != platform::fourCC("x444")) return false;
  return !buffer.attachments().contains(color::VideoColorSignal::issueAttachmentKey);
}

}  // namespace

// Works out the signal wanted for a target and a source. The source's range is carried through in
// every branch, and the frame path then passes the result through the format state's
// outputColorContract, which has the last word.
VideoColorContract PlayerViewModel::deckLinkOutputContract(PlayerOutputColorTarget target,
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
  // An HDR source keeps its transfer but always leaves in BT.2020: a PQ picture with P3 primaries
  // goes out as BT.2020 PQ with the bt2020nc matrix.
  if (source.isHDR()) return {VTColorPrimaries::bt2020, source.transfer, VTMatrixCoefficients::bt2020nc, range};
  switch (source.primaries) {
    // Wide-gamut SDR keeps its BT.2020 primaries and is paired with the bt709 transfer.
    case VTColorPrimaries::bt2020:
      return {VTColorPrimaries::bt2020, VTTransferFunction::bt709, VTMatrixCoefficients::bt2020nc, range};
    // Standard-definition primaries are kept as they are and paired with the BT.601 matrix, not
    // the BT.709 one.
    case VTColorPrimaries::smpteC:
    case VTColorPrimaries::ebu3213:
      return {source.primaries, VTTransferFunction::bt709, VTMatrixCoefficients::bt601, range};
    case VTColorPrimaries::bt709:
    // SDR P3 has no signal of its own here and falls through to Rec. 709 with the source's range.
    case VTColorPrimaries::displayP3:
    case VTColorPrimaries::dciP3: break;
  }
  return rec709;
}

// ---- Hops and reports (main loop) ----

bool PlayerViewModel::deckLinkHopIsCurrent(std::uint64_t generation, const std::optional<platform::Uuid>& attempt,
                                           const std::shared_ptr<capture::DeckLinkOutputDevice>& device) {
  if (!isActiveConnectionAttempt(attempt) || !isCurrentPipelineAttempt(generation, attempt)) return false;
  // A null device means the work is not tied to one card object, so it survives the card being
  // replaced.
  if (!device) return true;
  // Compares the pointers, so work meant for a card object that has since been replaced is
  // dropped. This takes the DeckLink output lock, so the caller must not already hold it.
  return deckLinkOutputState_.with(
      [&](const PlayerDeckLinkOutputState& output) { return output.deckLinkOutput == device; });
}

// Queues work for the main loop. Whether it still applies is decided when it runs, not when it is
// posted; the captured pointer keeps the card object alive until then, which also keeps the
// pointer comparison meaningful.
void PlayerViewModel::postDeckLinkHop(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                      std::shared_ptr<capture::DeckLinkOutputDevice> device,
                                      std::function<void(PlayerViewModel&)> work) {
  // The view model is captured weakly, so a waiting hop does not keep it alive.
  launchIsolatedTask(*runtime_.mainLoop, [weakSelf = weak_from_this(), generation, attempt = std::move(attempt),
                                          device = std::move(device), work = std::move(work)] {
    const auto self = weakSelf.lock();
    if (!self || !self->deckLinkHopIsCurrent(generation, attempt, device)) return;
    work(*self);
  });
}

// Shows a problem to the user. With stop the output is torn down first; with force the message
// appears even if one was shown before; with neither, only the first problem gets through while
// the reported flag stays set.
void PlayerViewModel::reportDeckLinkVideoProblem(std::uint64_t generation, std::optional<platform::Uuid> attempt,
                                                 std::shared_ptr<capture::DeckLinkOutputDevice> device,
                                                 std::string message, bool stop, bool force) {
  if (!deckLinkHopIsCurrent(generation, attempt, device)) return;
  // Once the output is switched off, a late report is dropped and leaves the current message
  // alone.
  if (!published().isDeckLinkOutputEnabled.value()) return;
  auto& reported = mainState().deckLinkVideoFailureReported;
  if (stop) {
    // Stopping comes before the message is set, so whatever the stop does to errorMessage, this
    // text is what remains.
    stopDeckLinkOutput();
  } else if (!force && reported) {
    return;
  }
  reported = true;
  published().errorMessage.set(std::move(message));
}

// ---- Per-frame output (the DeckLink playout's queue) ----

template <class Work>
void PlayerViewModel::withDeckLinkOutput(PlayerAudioState& audio, Work&& work) {
  (void)audio;  // held by the caller: audio state always comes first
  // The lock is held for the whole of work, so work must not lock DeckLink output again.
  auto output = deckLinkOutputState_.lock();
  // A copy of the pointer, so the card object stays alive for the whole call even if work changes
  // the output state.
  const auto device = output->deckLinkOutput;
  if (!device) return;
  work(*output, device);
}

void PlayerViewModel::deliverDeckLinkVideoFrame(std::shared_ptr<platform::PixelBuffer> picture, platform::MediaTime pts,
                                                std::optional<core::ReviewFrameReference> reviewSource,
                                                std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  deliverDeckLinkFrame(std::move(picture), pts, std::move(reviewSource), generation, std::move(attempt));
}

void PlayerViewModel::deliverNDIVideoFrame(std::shared_ptr<platform::PixelBuffer> picture, platform::MediaTime pts,
                                           std::optional<core::ReviewFrameReference> reviewSource,
                                           std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  outputs_->deliverNDIVideoFrame(std::move(picture), pts, std::move(reviewSource), generation, std::move(attempt));
}

void PlayerViewModel::deliverNDIAudio(core::CapturedAudioSamples samples, platform::MediaTime pts,
                                      std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  outputs_->deliverNDIAudio(std::move(samples), pts, generation, std::move(attempt));
}

// Takes one frame from check to card. Locks are let go for the slow steps, so each later step
// compares the settings the frame was handled under with those now in force, and a mismatch drops
// the frame. Dropped frames are not retried; the next one starts afresh.
void PlayerViewModel::deliverDeckLinkFrame(std::shared_ptr<platform::PixelBuffer> picture, platform::MediaTime pts,
                                           std::optional<core::ReviewFrameReference> reviewSource,
                                           std::uint64_t generation, std::optional<platform::Uuid> attempt) {
  // 1.
  if (!picture || !pts.isNumeric() || !isCurrentPipelineAttempt(generation, attempt)) return;
  // 2-3.
  const auto source = deckLinkSourceFormat(reviewSource, 0, std::nullopt);
  // Read from the picture before grading; the buffer that comes out of grading is examined again
  // in step 8.
  const auto frameContract = color::VideoColorDetection::fromPixelBuffer(*picture).contract;
  const auto bitDepth = frameBitDepth(*picture);
  // 4.
  const bool requiresHDR = videoState_.with([&](const PlayerVideoState& video) {
    // With the LUT applied to external outputs the graded picture leaves as Rec. 709 SDR, so HDR
    // is not required whatever the chosen target.
    return !video.applyLUTToExternalOutputs && outputTargetIsHDR(video.outputColorTargetForCallback, frameContract);
  });

  // 5. The format state sees the frame; it may ask for a restart.
  struct Observed {
    // The card seen while observing. Scheduling refuses the frame if another card object has taken
    // its place by then.
    std::shared_ptr<capture::DeckLinkOutputDevice> device;
    std::optional<DeckLinkOutputFormatState::Change> change;
    DeckLinkVideoFormat newSource;
    // A copy of the format state, so that colour preparation can consult the mode's limits without
    // the lock. It is filled only when fits is true, and step 8 relies on that.
    std::optional<DeckLinkOutputFormatState> limits;
    bool fits = false;
    bool becameFit = false;
  } observed;
  {
    auto audio = audioState_.lock();
    // Checked again under the audio lock, because the pipeline may have been replaced since the
    // check at the top.
    if (audio->audioPipelineGeneration != generation || audio->audioPipelineAttemptID != attempt) return;
    auto output = deckLinkOutputState_.lock();
    const auto& state = output->deckLinkVideoFormat;
    // While a restart is pending, frames are dropped here, so the main loop must either restart
    // the output or clear the flag.
    if (!state || state->restartPending() || !output->deckLinkOutput) return;
    observed.device = output->deckLinkOutput;
    // Read before observing, since observing may change the answer and becameFit needs both
    // values.
    const bool fitBefore = state->framesFitMode();
    observed.change = state->observeDecodedFrame(picture->width(), picture->height(), source,
                                                 bitDepth >= 1 ? std::optional(bitDepth) : std::nullopt, requiresHDR,
                                                 runtime_.clocks->monotonicNow());
    // Taken after observing, so it is the new format, while the change carries the previous one.
    observed.newSource = state->source();
    observed.fits = state->framesFitMode();
    observed.becameFit = observed.fits && !fitBefore;
    if (observed.fits) observed.limits = *state;
  }
  if (observed.change) {
    // The locks ended with the block above, so the hops are posted with none of them held.
    if (observed.change->kind == DeckLinkOutputFormatState::Change::Kind::restart) {
      postDeckLinkHop(generation, attempt, observed.device,
                      [previous = observed.change->previous, next = observed.newSource](PlayerViewModel& self) {
                        self.reconfigureDeckLinkForStreamChange(previous, next);
                      });
    } else {
      // Forced, so this message is shown even when an earlier video problem has already been
      // reported.
      postDeckLinkHop(
          generation, attempt, observed.device,
          [generation, attempt, device = observed.device, message = observed.change->message](PlayerViewModel& self) {
            self.reportDeckLinkVideoProblem(generation, attempt, device, message, false, true);
          });
    }
  }
  if (observed.becameFit) {
    // Posted without a card because a restart queued just before may replace it. The audio check
    // matters at this moment because deckLinkStateNeedingAudioRestart declines while frames do not
    // fit the mode.
    postDeckLinkHop(generation, attempt, nullptr, [](PlayerViewModel& self) { self.restartDeckLinkForAudioChange(); });
  }
  // A frame that does not fit has still updated the format state; it just goes no further.
  if (!observed.fits) return;

  // 6. The LUT, with no lock held.
  auto grade = outputs_->gradeFrameForOutput(picture, true, generation, attempt);
  if (!grade || !grade->buffer) return;
  // Read from the decoded picture rather than the graded buffer, since the stamp tells which
  // colour state the source frame belongs to.
  const auto stamp = readColorRevisionAttachments(*picture);

  // 7. What the frame is prepared for, and the source's colour when the
  // frame belongs to the colour state in force.
  struct Plan {
    PlayerOutputColorTarget target = PlayerOutputColorTarget::matchSource;
    std::optional<color::ColorConfiguration> sourceColour;
  };
  const auto plan = videoState_.with([&](const PlayerVideoState& video) -> std::optional<Plan> {
    // Grading ran without the lock. If the LUT switch or the range override has changed since, the
    // graded buffer no longer matches the settings and the frame is dropped.
    if (!video.isPipeline(generation, attempt) || video.applyLUTToExternalOutputs != grade->graded ||
        video.inputRangeOverrideForCallback != grade->rangeOverride)
      return std::nullopt;
    Plan result;
    // A graded picture is already Rec. 709 SDR, so the viewer's chosen target applies only to
    // ungraded ones.
    result.target = grade->graded ? PlayerOutputColorTarget::rec709SDR : video.outputColorTargetForCallback;
    // A frame stamped with an older revision, or with none, goes on without the source's colour
    // configuration, so it never picks up HDR metadata from a different colour state.
    if (stamp && *stamp == video.colorRevisionPolicy.current) result.sourceColour = video.sourceAutoColorConfig;
    return result;
  });
  if (!plan) return;

  // 8. Colour preparation, with no lock held.
  assertNoViewModelLockHeld();
  const auto& buffer = grade->buffer;
  const auto bufferContract = color::VideoColorDetection::fromPixelBuffer(*buffer).contract;
  const auto contract = observed.limits->outputColorContract(deckLinkOutputContract(plan->target, bufferContract));
  // The override describes the source's range and is not applied again to a graded buffer.
  const auto range = grade->graded ? std::nullopt : grade->rangeOverride;
  const auto pixelFormat = observed.limits->pixelFormat();
  std::shared_ptr<platform::PixelBuffer> toSend;
  // On the SDR paths the contract asked for is the one sent; the HDR path replaces it with the one
  // the processor returns.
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
      // The buffer's HDR info counts only if its transfer is the one going out, so PQ metadata is
      // not attached to an HLG signal.
      if (auto info = color::HDRInfo::fromPixelBuffer(*buffer); info.transferFunction == transfer)
        frameInfo = std::move(info);
      std::optional<color::HDRMetadata> sourceMetadata;
      // The same rule for the metadata of the source's colour configuration.
      if (plan->sourceColour && plan->sourceColour->transfer == transfer)
        sourceMetadata = plan->sourceColour->hdrMetadata;
      hdrMetadata = capture::OutputHDRMetadata::make(hdrTransferCode(contract.transfer), frameInfo, sourceMetadata);
    }
  } else if (sendsUnchanged(*buffer, contract, plan->target, range, pixelFormat)) {
    // The buffer is shared with the grading result, not copied.
    toSend = buffer;
  } else {
    core::VideoEncoderConfig config;
    config.width = buffer->width();
    config.height = buffer->height();
    // The conversion follows the card's pixel format: yuv8 asks for 8-bit 4:2:2, rgb10 for 10-bit
    // 4:4:4, and the rest for 10-bit 4:2:2.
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
  // A null picture without an error counts as a failure as well and is reported as "no picture".
  if (failure || !toSend) {
    // Neither stopping nor forced, so a run of frames that fail the same way does not repeat the
    // message for each one.
    postDeckLinkHop(
        generation, attempt, observed.device,
        [generation, attempt, device = observed.device,
         message = std::string(kRejectedFramePrefix) + failure.value_or("no picture")](PlayerViewModel& self) {
          self.reportDeckLinkVideoProblem(generation, attempt, device, message, false, false);
        });
    return;
  }

  // 9. Scheduling.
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
  // Filled under the locks and used after them; the reference keeps the card object alive even if
  // the output state lets go of it in between.
  std::shared_ptr<capture::DeckLinkOutputDevice> toStop;
  {
    auto audio = audioState_.lock();
    // Colour preparation took time without a lock, so the pipeline is compared once more before
    // the card is touched.
    if (audio->audioPipelineGeneration != generation || audio->audioPipelineAttemptID != attempt) return;
    withDeckLinkOutput(
        *audio, [&](PlayerDeckLinkOutputState& output, const std::shared_ptr<capture::DeckLinkOutputDevice>& current) {
          // A restart may have been asked for since the frame was observed. This also guarantees
          // the format state that scheduleDeckLinkFrame dereferences.
          if (!output.deckLinkVideoFormat || output.deckLinkVideoFormat->restartPending()) return;
          if (scheduleDeckLinkFrame(*audio, output, current, frame)) toStop = current;
        });
  }
  // A card that would not start playing is stopped once the locks are let go.
  if (toStop) {
    assertNoViewModelLockHeld();
    toStop->stop();
  }
}

// Returns true only when the card failed to start and the caller must stop it; a scheduled frame
// and a dropped one both return false. The caller holds audio state and DeckLink output, and has
// checked that the format state exists.
bool PlayerViewModel::scheduleDeckLinkFrame(PlayerAudioState& audio, PlayerDeckLinkOutputState& output,
                                            const std::shared_ptr<capture::DeckLinkOutputDevice>& current,
                                            const DeckLinkFrameToSchedule& frame) {
  // 1-2.
  if (current != frame.device) return false;
  // The target is compared only for ungraded frames: a graded one was prepared for Rec. 709 SDR
  // whatever the viewer chose, so comparing it would drop good frames.
  const bool unchanged = videoState_.with([&](const PlayerVideoState& video) {
    return video.isPipeline(frame.generation, frame.attempt) && video.applyLUTToExternalOutputs == frame.lutApplied &&
           video.inputRangeOverrideForCallback == frame.rangeOverride &&
           (frame.lutApplied || video.outputColorTargetForCallback == frame.target);
  });
  if (!unchanged) return false;
  auto& state = *output.deckLinkVideoFormat;
  auto& sound = output.sound;
  auto& timeline = sound.timeline();

  // 3. The card's clock, or one frame of the mode without it.
  std::optional<MediaTime> hardwareTime;
  // A frame lasts the inverse of the rate: 30000/1001 frames per second gives 1001/30000 s, about
  // 33.4 ms.
  MediaTime frameDuration(state.mode().rateDenominator, state.mode().rateNumerator);
  // The card's timing counts only while it is running; before that the timeline works with no
  // hardware time.
  if (const auto timing = current->hardwareTiming(); timing && current->isRunning()) {
    hardwareTime = timing->streamTime;
    frameDuration = timing->frameDuration;
  }

  // 4. A jump in presentation time starts the timeline afresh.
  std::optional<MediaTime> streamTime;
  if (timeline.shouldReorigin(frame.pts, hardwareTime)) {
    // The new origin is built from the card's next video frame time, so the frame after the jump
    // is placed by what the card expects next rather than by the old offset.
    streamTime = timeline.reorigin(frame.pts, current->nextVideoFrameTime(), hardwareTime, frameDuration);
    // Audio still waiting was meant for the timeline before the jump; left in place, drainPreroll
    // would schedule it against the new origin. A failed flush of the card's own buffer is only
    // logged, and the frame goes on.
    sound.clearPreroll();
    if (auto flushed = current->flushBufferedAudio(); !flushed)
      playbackLog()->info("[Player] Blackmagic audio flush after a timestamp jump failed: {}",
                          flushed.error().description());
    playbackLog()->info("[Player] Blackmagic timeline re-anchored after a timestamp jump to {:.3f} s",
                        frame.pts.seconds());
  } else {
    streamTime = timeline.videoStreamTime(frame.pts, hardwareTime, frameDuration, false);
    // No stream time means the timeline has no place for this frame; it is dropped without a
    // message.
    if (!streamTime) return false;
  }

  // 5-6.
  std::optional<capture::OutputHDRMetadata> hdrMetadata;
  // Copied, because the frame only borrows the metadata from its caller. It goes out only while
  // HDR is enabled for this output.
  if (output.deckLinkHDRForCallback && frame.hdrMetadata) hdrMetadata = *frame.hdrMetadata;
  // The format state receives two callbacks, one that switches the card's Rec. 2020 output and one
  // that schedules the frame, and supplies the flag and metadata each is called with.
  const auto scheduled = state.applyOutputColor(
      frame.contract, hdrMetadata, [&](bool rec2020) { current->setRec2020Output(rec2020); },
      [&](bool rec2020, const std::optional<capture::OutputHDRMetadata>& metadata) {
        return current->schedule(frame.buffer, *streamTime, std::nullopt,
                                 capture::DeckLinkOutputFrameColor{.rec2020 = rec2020, .hdrMetadata = metadata}, false);
      });
  if (!scheduled) {
    // A full queue is ordinary back-pressure: the frame is dropped quietly and does not move the
    // timeline.
    if (scheduled.error().kind == capture::DeckLinkOutputError::Kind::queueFull) return false;
    postDeckLinkHop(
        frame.generation, frame.attempt, current,
        [generation = frame.generation, attempt = frame.attempt, device = current,
         message = std::string(kRejectedFramePrefix) + scheduled.error().description()](PlayerViewModel& self) {
          self.reportDeckLinkVideoProblem(generation, attempt, device, message, false, false);
        });
    return false;
  }
  // The call can succeed and still report that the frame was not scheduled; such a frame must not
  // anchor the timeline or release the waiting audio.
  if (!*scheduled) return false;

  // 7. The frame anchors the timeline; the audio that waited for it follows.
  timeline.noteVideoScheduled(frame.pts, *streamTime, frameDuration);
  if (auto failure = sound.drainPreroll(*current, audio.audioOutputDelayMs)) {
    // A sound failure does not undo the frame. The report runs on the main loop because the audio
    // and DeckLink output locks are held here.
    launchIsolatedTask(*runtime_.mainLoop, [weakSelf = weak_from_this(), generation = frame.generation,
                                            attempt = frame.attempt, device = current,
                                            text = std::move(*failure)]() mutable {
      if (const auto self = weakSelf.lock())
        self->reportDeckLinkOutputError(generation, attempt, device, std::move(text));
    });
  }

  // 8. The card's clock starts once enough frames wait.
  if (auto started = current->startScheduledPlaybackIfReady(); !started) {
    // Set under the caller's locks, so later frames are turned away at once instead of reaching
    // the card before the main loop has dealt with the failure.
    state.markRestartPending();
    sound.fence();
    // This report has stop set, so the main loop tears the output down and then shows the message;
    // the caller's own stop of the card does not wait for that.
    postDeckLinkHop(frame.generation, frame.attempt, current,
                    [generation = frame.generation, attempt = frame.attempt, device = current,
                     message = std::string(kOutputFailedPrefix) + started.error().description](PlayerViewModel& self) {
                      self.reportDeckLinkVideoProblem(generation, attempt, device, message, true, false);
                    });
    return true;
  }
  return false;
}

// ---- Reconfiguration (main loop) ----

void PlayerViewModel::reconfigureDeckLinkForStreamChange(std::optional<DeckLinkVideoFormat> previous,
                                                         DeckLinkVideoFormat newSource) {
  auto& state = published();
  // The output may have been switched off while the hop waited.
  if (!state.isDeckLinkOutputEnabled.value()) return;
  // 1-2.
  const auto currentMode = state.selectedDisplayModeIndex.value();
  const auto currentFormat = state.selectedPixelFormat.value();
  // With no previous format there is nothing to switch from, so the selected mode and pixel format
  // are kept and the output restarts on them for the new source.
  if (!previous) {
    restartDeckLinkWithMode(newSource, currentMode, currentFormat);
    restartDeckLinkForAudioChange();
    return;
  }

  // 3. The best mode for the new source, 10-bit first.
  const auto modes = state.deckLinkDisplayModes.value();
  std::vector<DeckLinkVideoFormat> formats;
  formats.reserve(modes.size());
  // Kept in step with modes: selectMode answers with an index into formats, and that same index is
  // used to look up modes and to publish the selection.
  for (const auto& mode : modes) formats.push_back(DeckLinkVideoFormat::fromDisplayMode(mode));
  // Stays null when the selected device index is out of range; the supported test below then
  // refuses every mode.
  std::shared_ptr<capture::QELDeckLinkOutputDevice> bridge;
  const auto& devices = state.deckLinkOutputDevices.value();
  if (const auto index = state.selectedDeckLinkDeviceIndex.value();
      index >= 0 && static_cast<std::size_t>(index) < devices.size())
    bridge = capture::QELDeckLinkOutputDevice::create(devices[static_cast<std::size_t>(index)]);
  const auto connection = state.selectedVideoConnection.value();

  // Another pixel format is tried only when the decision is neither to reconfigure nor to leave
  // the mode unchanged; every other outcome ends the loop.
  for (std::size_t f = 0; f < DeckLinkPixelFormat::yuvFormats.size(); ++f) {
    const auto format = DeckLinkPixelFormat::yuvFormats[f];
    const bool lastFormat = f + 1 == DeckLinkPixelFormat::yuvFormats.size();
    const auto supported = [&](std::int64_t index) {
      return bridge && bridge->supportsDisplayMode(modes[static_cast<std::size_t>(index)].displayMode,
                                                   static_cast<std::uint32_t>(format), connection);
    };
    // selectMode runs with audio state and DeckLink output held, so the supported callback must
    // not take either lock.
    const auto decision = audioState_.with([&](PlayerAudioState&) {
      return deckLinkOutputState_.with(
          [&](PlayerDeckLinkOutputState& output) -> std::optional<DeckLinkOutputFormatState::RestartDecision> {
            if (!output.deckLinkVideoFormat) return std::nullopt;
            return output.deckLinkVideoFormat->selectMode(formats, supported);
          });
    });
    // The format state is gone, so there is no running output left to reconfigure.
    if (!decision) break;
    using Kind = DeckLinkOutputFormatState::RestartDecision::Kind;
    if (decision->kind == Kind::reconfigure) {
      const auto k = decision->modeIndex;
      if (k != currentMode || format != currentFormat) {
        playbackLog()->info("[Player] Reconfiguring Blackmagic output for stream change {} \u2192 {}",
                            previous->summary(), newSource.summary());
        restartDeckLinkWithMode(newSource, k, format);
      } else {
        // The best choice is the one already running, so nothing restarts. The pending flag has to
        // be cleared by hand, or every later frame would be dropped while it is observed.
        audioState_.with([&](PlayerAudioState&) {
          deckLinkOutputState_.with([](PlayerDeckLinkOutputState& output) {
            if (output.deckLinkVideoFormat) output.deckLinkVideoFormat->clearRestartPending();
          });
        });
        const auto& modeFormat = formats[static_cast<std::size_t>(k)];
        // A mode that differs from the source only in its scan counts as a match and clears the
        // message; any other difference is explained to the user.
        state.errorMessage.set(modeFormat.matchesIgnoringScan(newSource)
                                   ? std::nullopt
                                   : std::optional(capture::deckLinkModeMismatchMessage(newSource, modeFormat)));
      }
      break;
    }
    if (decision->kind == Kind::unchanged) {
      // Unchanged speaks of the mode alone. If the output runs on the second pixel format and the
      // first one now works, it restarts in the same mode with the first.
      if (format != currentFormat)
        restartDeckLinkWithMode(newSource, currentMode, format);
      else
        state.errorMessage.set(std::nullopt);
      break;
    }
    // The reason is shown only once the last format has failed, so a format that fails before
    // another succeeds leaves no message.
    if (lastFormat) {
      state.errorMessage.set(decision->message);
      break;
    }
  }
  // 5.
  restartDeckLinkForAudioChange();
}

// Stops the output and starts it on the given choice; if that fails, tries once to bring back what
// ran before. Success is read from isDeckLinkOutputEnabled after each start.
void PlayerViewModel::restartDeckLinkWithMode(DeckLinkVideoFormat source, std::int64_t modeIndex,
                                              std::int32_t pixelFormat) {
  auto& state = published();
  // 1. The running state, to fall back on.
  const auto running = audioState_.with([&](PlayerAudioState&) {
    return deckLinkOutputState_.with([](PlayerDeckLinkOutputState& output) -> std::optional<DeckLinkOutputFormatState> {
      if (!output.deckLinkVideoFormat) return std::nullopt;
      // A copy, so the old mode is still known after the stop.
      return *output.deckLinkVideoFormat;
    });
  });
  const auto deviceIndex = state.selectedDeckLinkDeviceIndex.value();
  if (!running || deviceIndex < 0 ||
      static_cast<std::size_t>(deviceIndex) >= state.deckLinkOutputDevices.value().size()) {
    // No restart can happen here, so the pending flag is cleared to let frames through again.
    audioState_.with([&](PlayerAudioState&) {
      deckLinkOutputState_.with([](PlayerDeckLinkOutputState& output) {
        if (output.deckLinkVideoFormat) output.deckLinkVideoFormat->clearRestartPending();
      });
    });
    return;
  }

  // 2.
  const auto oldModeIndex = state.selectedDisplayModeIndex.value();
  // Read before the stop and the new start, so the restore gets the earlier selection even if they
  // publish another.
  const auto oldPixelFormat = state.selectedPixelFormat.value();
  stopDeckLinkOutput();
  startDeckLinkOutput(source, DeckLinkOutputChoice{modeIndex, pixelFormat}, std::nullopt);
  // With the viewer watermark enabled a failed start is left as it is, and the old mode is not
  // tried.
  if (state.isDeckLinkOutputEnabled.value() || state.viewerWatermarkPolicy.value().enabled) return;

  // 3. One restore on the old mode; no further attempt.
  const std::string previousText = state.errorMessage.value().value_or(std::string(kRestoreFallbackText));
  const auto oldMode = running->mode();
  // Unlike the first attempt, this one hands over a format state derived from the running one and
  // the source it could not follow.
  startDeckLinkOutput(oldMode, DeckLinkOutputChoice{oldModeIndex, oldPixelFormat}, running->fallingBack(source));
  if (state.isDeckLinkOutputEnabled.value()) {
    // The first failure's text was saved before the restore, which may have replaced errorMessage,
    // so the user reads the cause and then the outcome.
    state.errorMessage.set(previousText + " Restored Blackmagic output at " + oldMode.summary() + ".");
  } else {
    // By now errorMessage belongs to the failed restore, so the text holds both reasons in order.
    state.errorMessage.set(previousText + " Restoring Blackmagic output at " + oldMode.summary() + " also failed. " +
                           state.errorMessage.value().value_or(""));
  }
}

// Decides whether the card must restart to take the current channel count and, if so, returns a
// copy of the format state to restart with. The caller must hold audio state, since DeckLink
// output is locked inside.
std::optional<DeckLinkOutputFormatState> PlayerViewModel::deckLinkStateNeedingAudioRestart(PlayerAudioState& audio) {
  return deckLinkOutputState_.with([&](PlayerDeckLinkOutputState& output) -> std::optional<DeckLinkOutputFormatState> {
    auto& state = output.deckLinkVideoFormat;
    // A restart already pending gives no second one, and frames that do not fit the mode put the
    // question off until they do.
    if (!state || state->restartPending() || !state->framesFitMode() || !output.deckLinkOutput) return std::nullopt;
    if (output.deckLinkOutput->acceptsAudio(kDeckLinkAudioRate, audio.configuredAudioChannels)) return std::nullopt;
    // Marked under the same lock as the test, so no further frame is scheduled between this
    // decision and the stop.
    state->markRestartPending();
    return *state;
  });
}

// Restarts on the same mode and pixel format with the existing format state, so the card is set up
// anew for the audio alone. It does nothing when the card accepts the current channels, which lets
// callers use it after any other restart.
void PlayerViewModel::restartDeckLinkForAudioChange() {
  auto& state = published();
  if (!state.isDeckLinkOutputEnabled.value()) return;
  const auto needing =
      audioState_.with([&](PlayerAudioState& audio) { return deckLinkStateNeedingAudioRestart(audio); });
  if (!needing) return;
  const DeckLinkOutputChoice choice{state.selectedDisplayModeIndex.value(), state.selectedPixelFormat.value()};
  // Saved because the stop and the start may change it. It is put back only if the output came up
  // again; otherwise the message left by the failed start stays.
  const auto message = state.errorMessage.value();
  stopDeckLinkOutput();
  startDeckLinkOutput(needing->mode(), choice, *needing);
  if (state.isDeckLinkOutputEnabled.value()) state.errorMessage.set(message);
}

}  // namespace qel::app
