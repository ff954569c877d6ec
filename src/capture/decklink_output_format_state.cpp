/*
 * Decides, picture by picture, whether a DeckLink output still fits its stream and what to do when
 * it does not. Each observation builds a candidate source from the decoded size and the announced
 * format, and a change yields either a restart request or a mismatch message. A restart request
 * blocks further observations until mode selection finds nothing to reconfigure, the caller clears
 * the flag, or a fallback state replaces this one. The fallback state carries the record of the
 * failed source, which limits how often that source can trigger a restart.
 */
#include "capture/decklink_output_format_state.hpp"

#include "capture/decklink/qel_decklink_device.hpp"
#include "capture/decklink_frame_rate_matcher.hpp"
#include "capture/decklink_pixel_format.hpp"

namespace qel::capture {

std::string deckLinkModeMismatchMessage(const DeckLinkVideoFormat& stream, const DeckLinkVideoFormat& output) {
  return "Stream is now " + stream.summary() + ". Blackmagic output is set to " + output.summary() +
         ". Choose a matching mode or device.";
}

// Zero means not reported, so (0, 7) gives topology 7. The kind is part of the comparison, so
// persistent 7 and topology 7 are different cards.
std::optional<DeviceIdentity> DeviceIdentity::from(std::int64_t persistentID, std::int64_t topologicalID) {
  if (persistentID != 0) return DeviceIdentity{Kind::persistent, persistentID};
  if (topologicalID != 0) return DeviceIdentity{Kind::topology, topologicalID};
  return std::nullopt;
}

std::optional<DeviceIdentity> DeviceIdentity::from(const QELDeckLinkDevice& device) {
  return from(device.persistentID(), device.topologicalID());
}

DeckLinkOutputFormatState::DeckLinkOutputFormatState(const DeckLinkVideoFormat& source,
                                                     const DeckLinkVideoFormat& mode, bool autoConfig,
                                                     std::int32_t pixelFormat,
                                                     std::optional<DeviceIdentity> deviceIdentity,
                                                     bool supportsHDRMetadata)
    : source_(source),
      mode_(mode),
      autoConfig_(autoConfig),
      pixelFormat_(pixelFormat),
      deviceIdentity_(deviceIdentity),
      supportsHDRMetadata_(supportsHDRMetadata) {}

std::optional<DeckLinkOutputFormatState::Change> DeckLinkOutputFormatState::observeDecodedFrame(
    std::int64_t width, std::int64_t height, const std::optional<DeckLinkVideoFormat>& streamFormat,
    std::optional<std::int64_t> bitDepth, std::optional<bool> requiresHDR, platform::MonotonicClock::time_point now) {
  if (restartPending_) return std::nullopt;
  // Set before the early returns below, so framesFitMode() reflects this picture even while its
  // size is still being debounced.
  decodedSizeMatchesMode_ = width == mode_.width && height == mode_.height;
  const DeckLinkVideoFormat previous = source_;

  // Starting from the old source keeps its rate and scan when the stream announces no usable ones.
  DeckLinkVideoFormat candidate = previous;
  candidate.width = width;
  candidate.height = height;
  if (!streamFormat) {
    candidate.bitDepth = bitDepth ? bitDepth : previous.bitDepth;
    candidate.requiresHDR = requiresHDR.value_or(previous.requiresHDR);
  } else {
    // Only an output that follows the stream debounces, and only for a size that matches neither
    // the announcement nor the current source. Without an announced format a new size is taken at
    // once.
    const bool sizeDisagrees = (width != streamFormat->width || height != streamFormat->height) && autoConfig_ &&
                               (width != previous.width || height != previous.height);
    if (sizeDisagrees) {
      const bool sameSize = disagreement_ && disagreement_->width == width && disagreement_->height == height;
      if (!sameSize) {
        // Another odd size starts the wait anew. A size first seen at 0 s is still ignored at 0.9
        // s and accepted at 1.0 s.
        disagreement_ = Disagreement{width, height, now};
        return std::nullopt;
      }
      if (now - disagreement_->since < kDisagreementDebounce) return std::nullopt;
    }
    if (streamFormat->hasPositiveRate()) {
      candidate.rateNumerator = streamFormat->rateNumerator;
      candidate.rateDenominator = streamFormat->rateDenominator;
      candidate.isProgressive = streamFormat->isProgressive;
    }
    candidate.bitDepth = bitDepth ? bitDepth : streamFormat->bitDepth ? streamFormat->bitDepth : previous.bitDepth;
    candidate.requiresHDR = requiresHDR.value_or(streamFormat->requiresHDR);
  }
  // A picture that gets this far ends the wait, so a disagreeing size must persist without such a
  // picture in between.
  disagreement_.reset();

  // Each failing source gets one retry; after its second failure it is left
  // alone until another source has been seen.
  if (failedSource_) {
    if (failedSource_->format == candidate) {
      // Leaves source_ as it was, so the twice-failed source triggers no further restart.
      if (!failedSource_->canRetry) return std::nullopt;
    } else {
      failedSource_.reset();
    }
  }

  // Stored even when the mode does not fit, so a mismatch is reported once per change and not for
  // each picture.
  source_ = candidate;
  if (candidate == previous) return std::nullopt;
  if (autoConfig_) {
    restartPending_ = true;
    return Change::restart(previous);
  }
  if (mode_.matchesIgnoringScan(candidate)) return std::nullopt;
  return Change::mismatch(deckLinkModeMismatchMessage(candidate, mode_));
}

DeckLinkOutputFormatState::RestartDecision DeckLinkOutputFormatState::selectMode(
    std::span<const DeckLinkVideoFormat> modes, const std::function<bool(std::int64_t)>& isSupported) {
  const auto best = DeckLinkFrameRateMatcher::bestModeIndex(modes, source_, isSupported);
  // With the flag cleared observations resume, and source_ already holds the unmatched format, so
  // the same pictures do not ask again.
  if (!best) {
    restartPending_ = false;
    return RestartDecision::keepEnabled(deckLinkModeMismatchMessage(source_, mode_));
  }
  if (modes[static_cast<std::size_t>(*best)].matches(mode_)) {
    restartPending_ = false;
    return RestartDecision::unchanged();
  }
  // The pending flag stays set here, holding observations off while the caller reconfigures.
  return RestartDecision::reconfigure(*best);
}

// The new state takes the mode as its source too, so the failed format counts as a change when
// next seen and gets its retry. A first failure sets canRetry to true; a second in a row for the
// same format sets it to false.
DeckLinkOutputFormatState DeckLinkOutputFormatState::fallingBack(const DeckLinkVideoFormat& failed) const {
  DeckLinkOutputFormatState next(mode_, mode_, autoConfig_, pixelFormat_, deviceIdentity_, supportsHDRMetadata_);
  const bool failedBefore = failedSource_ && failedSource_->format == failed;
  next.failedSource_ = FailedSource{.format = failed, .canRetry = !failedBefore};
  return next;
}

core::VideoColorContract DeckLinkOutputFormatState::outputColorContract(
    const core::VideoColorContract& contract) const {
  if (!contract.isHDR()) return contract;
  if (supportsHDRMetadata_ && pixelFormat_ == DeckLinkPixelFormat::yuv10) return contract;
  return core::VideoColorContract{.primaries = core::VTColorPrimaries::bt709,
                                  .transfer = core::VTTransferFunction::bt709,
                                  .matrix = core::VTMatrixCoefficients::bt709,
                                  .range = contract.range};
}

}  // namespace qel::capture
