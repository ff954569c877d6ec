// Scheduling video frames, the HDR metadata they carry and the card's
// Rec.2020 state.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "capture/decklink/qel_decklink_output_device.hpp"
#include "capture/decklink_output_device.hpp"
#include "platform/decklink/decklink_result.hpp"

namespace qel::capture {

namespace {

// Bridge codes the output answers in its own way.
constexpr std::int64_t kBridgeQueueFull = 14;
// The other bridge errors end as scheduleFailed in schedule(). These codes count only when the
// error's domain is the bridge's own, since another domain may use the same numbers.
constexpr std::int64_t kBridgeMissedSlot = 19;

// Guards the narrowing casts in scheduleOnBridge; both limits themselves fit.
bool fitsInt32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

QELHDRMetadata DeckLinkOutputDevice::bridgeMetadata(const OutputHDRMetadata& metadata) {
  return bridgeMetadata(metadata.eotf(), metadata.masteringDisplay(), metadata.maxContentLightLevel(),
                        metadata.maxFrameAverageLightLevel());
}

// An eotf outside 1 to 3 keeps the default transfer and colorspace, but mastering values and light
// levels are still copied when present.
QELHDRMetadata DeckLinkOutputDevice::bridgeMetadata(std::uint8_t eotf,
                                                    const std::optional<color::MasteringDisplayInfo>& mastering,
                                                    std::optional<std::uint16_t> maxContentLightLevel,
                                                    std::optional<std::uint16_t> maxFrameAverageLightLevel) {
  QELHDRMetadata converted;  // transfer 0, 'r709': what the card treats as SDR
  if (eotf >= 1 && eotf <= 3) {
    converted.eotf = eotf;
    converted.colorspace = platform::decklink::fourCC("2020");
  }
  if (mastering) {
    const auto& primaries = mastering->displayPrimaries;
    converted.hasMasteringDisplay = true;
    converted.redPrimaryX = primaries.redX, converted.redPrimaryY = primaries.redY;
    converted.greenPrimaryX = primaries.greenX, converted.greenPrimaryY = primaries.greenY;
    converted.bluePrimaryX = primaries.blueX, converted.bluePrimaryY = primaries.blueY;
    converted.whitePointX = mastering->whitePoint.x, converted.whitePointY = mastering->whitePoint.y;
    // The luminances travel in units of 0.0001 cd/m²; the card takes a
    // maximum of 1 to 65535 cd/m² and a minimum of 0.0001 to 6.5535.
    converted.maxDisplayMasteringLuminance = std::clamp(mastering->maxLuminance / 10000.0, 1.0, 65535.0);
    // A maximum of 10000000 becomes 1000 and a minimum of 50 becomes 0.005; a minimum of 0 is
    // raised to 0.0001.
    converted.minDisplayMasteringLuminance = std::clamp(mastering->minLuminance / 10000.0, 0.0001, 6.5535);
  }
  if (maxContentLightLevel) converted.maxContentLightLevel = *maxContentLightLevel;
  if (maxFrameAverageLightLevel) converted.maxFrameAverageLightLevel = *maxFrameAverageLightLevel;
  return converted;
}

// Returns true for a frame that was queued, false for one that was not taken without this being an
// error (output not running, count unchanged, slot missed), and an error otherwise. The lock is
// held throughout, so the count comparison and the Rec.2020 state belong to this one frame.
std::expected<bool, DeckLinkOutputError> DeckLinkOutputDevice::schedule(
    const std::shared_ptr<platform::PixelBuffer>& pixelBuffer, platform::MediaTime timestamp,
    const std::optional<DeckLinkTimecodeComponents>& timecode, const DeckLinkOutputFrameColor& color,
    bool startIfReady) {
  std::lock_guard guard(lock_);
  if (!isRunning_ || !bridgeDevice_) return false;
  const auto countBefore = bridgeDevice_->scheduledVideoFrameCount();

  // Without a Rec.2020 flag the frame takes the metadata held on the bridge. With a flag it takes
  // only its own, so a flagged frame without metadata goes out with none, whatever setHDRMetadata
  // stored.
  std::optional<QELHDRMetadata> metadata;
  if (!color.rec2020)
    metadata = bridgeDevice_->hdrMetadata();
  else if (color.hdrMetadata)
    metadata = bridgeMetadata(*color.hdrMetadata);

  auto result = scheduleOnBridge(pixelBuffer, timestamp, metadata, timecode);
  if (result) {
    // A successful call alone does not prove that the frame was queued; only a changed count does.
    // An unchanged one returns before playback is started or a counter moves.
    if (bridgeDevice_->scheduledVideoFrameCount() == countBefore) return false;
    // A failed start replaces the result and so goes through the same error handling as a failed
    // schedule.
    if (startIfReady) result = bridgeDevice_->startScheduledPlaybackIfReady();
  }
  if (!result) {
    const auto& error = result.error();
    const bool ours = error.domain == "QELDeckLink";
    if (ours && error.code == kBridgeMissedSlot) return false;  // late, and counted late by the bridge
    // Queue-full and all remaining errors count as drops here; a missed slot has already returned,
    // so it is not counted twice.
    ++droppedFrameCount_;
    if (ours && error.code == kBridgeQueueFull) {
      return std::unexpected(DeckLinkOutputError::of(DeckLinkOutputError::Kind::queueFull));
    }
    return std::unexpected(DeckLinkOutputError::scheduleFailed(error.description));
  }
  // The card is switched only after a frame was accepted, and only on a change. An unset
  // rec2020Output_ differs from both true and false, so the first flagged frame always asks. The
  // new state is stored only when the card agrees, so a refused switch is tried again with the
  // next frame.
  if (color.rec2020 && rec2020Output_ != color.rec2020 && bridgeDevice_->setRec2020OutputEnabled(*color.rec2020)) {
    rec2020Output_ = color.rec2020;
  }
  ++scheduledFrameCount_;
  return true;
}

// The caller must hold lock_ and have checked bridgeDevice_, as schedule() does; neither is
// checked here.
std::expected<void, BridgeError> DeckLinkOutputDevice::scheduleOnBridge(
    const std::shared_ptr<platform::PixelBuffer>& pixelBuffer, platform::MediaTime timestamp,
    const std::optional<QELHDRMetadata>& metadata, const std::optional<DeckLinkTimecodeComponents>& timecode) {
  if (timecode && config_.embeddedTimecodeMode != DeckLinkEmbeddedTimecodeMode::off) {
    // One component out of range drops the whole timecode, never the picture, which then takes the
    // plain call at the end.
    if (fitsInt32(timecode->hours) && fitsInt32(timecode->minutes) && fitsInt32(timecode->seconds) &&
        fitsInt32(timecode->frames)) {
      return bridgeDevice_->scheduleVideoFrame(
          pixelBuffer, timestamp, metadata, static_cast<std::int32_t>(timecode->hours),
          static_cast<std::int32_t>(timecode->minutes), static_cast<std::int32_t>(timecode->seconds),
          static_cast<std::int32_t>(timecode->frames), timecode->dropFrame);
    }
    // The flag keeps a stream of bad timecodes from logging once per frame.
    if (!timecodeRangeLogged_) {
      timecodeRangeLogged_ = true;
      logger_->warn("DeckLink timecode {} is out of range; the frame goes out without timecode", timecode->text());
    }
  }
  return bridgeDevice_->scheduleVideoFrame(pixelBuffer, timestamp, metadata);
}

// Affects frames scheduled without a Rec.2020 flag, for which schedule() reads the metadata back
// from the bridge.
void DeckLinkOutputDevice::setHDRMetadata(const OutputHDRMetadata& metadata) {
  std::lock_guard guard(lock_);
  if (!isRunning_ || !bridgeDevice_) return;
  bridgeDevice_->setHdrMetadata(bridgeMetadata(metadata));
  logger_->debug("HDR metadata set: EOTF={}", metadata.eotf());
}

void DeckLinkOutputDevice::clearHDRMetadata() {
  std::lock_guard guard(lock_);
  if (!isRunning_ || !bridgeDevice_) return;
  bridgeDevice_->setHdrMetadata(std::nullopt);
}

bool DeckLinkOutputDevice::setRec2020Output(bool enabled) {
  std::lock_guard guard(lock_);
  if (!isRunning_ || !bridgeDevice_) return false;
  // Asking for the state already stored succeeds without touching the card. An unset state equals
  // neither value, so it goes on to the card.
  if (rec2020Output_ == enabled) return true;
  if (!bridgeDevice_->setRec2020OutputEnabled(enabled)) return false;
  rec2020Output_ = enabled;
  return true;
}

bool DeckLinkOutputDevice::supportsHDRMetadata() {
  std::lock_guard guard(lock_);
  return isRunning_ && bridgeDevice_ && bridgeDevice_->supportsHDRMetadata();
}

// Reports the last state the card accepted, or nullopt when none is stored, without asking the
// card.
std::optional<bool> DeckLinkOutputDevice::rec2020Output() {
  std::lock_guard guard(lock_);
  return rec2020Output_;
}

}  // namespace qel::capture
