// Scheduling a video frame: its slot on the card's timeline, a pool frame,
// timecode, metadata, the pack, and the hand-over.
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "capture/decklink/decklink_bridge_values.hpp"
#include "capture/decklink/qel_decklink_output_device.hpp"
#include "capture/decklink/qel_decklink_output_errors.hpp"
#include "capture/decklink/qel_gpu_converter.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::capture {

namespace dl = platform::decklink;
namespace bv = bridge_values;

namespace {

// The colourspace an SDR source is tagged with: its primaries, else the
// usual guess from its width (SD is BT.601).
std::int64_t sdrColourspaceOf(const platform::PixelBuffer& buffer) {
  const auto& attachments = buffer.attachments();
  const auto key = platform::kCVImageBufferColorPrimariesKey;
  if (attachments.textEquals(key, platform::kCVImageBufferColorPrimaries_ITU_R_2020)) return bv::kColorspaceRec2020;
  if (attachments.textEquals(key, platform::kCVImageBufferColorPrimaries_ITU_R_709_2)) return bv::kColorspaceRec709;
  // Both sets of SD primaries share the one Rec. 601 value.
  if (attachments.textEquals(key, platform::kCVImageBufferColorPrimaries_SMPTE_C) ||
      attachments.textEquals(key, platform::kCVImageBufferColorPrimaries_EBU_3213)) {
    return bv::kColorspaceRec601;
  }
  // Missing primaries and ones not matched above both end here: 720 pixels wide gives Rec. 601,
  // 1280 gives Rec. 709.
  return buffer.width() <= 720 ? bv::kColorspaceRec601 : bv::kColorspaceRec709;
}

// NaN fails both comparisons, and a missing level arrives as 0, so neither is ever sent as a light
// level.
bool isLightLevel(double level) { return level >= 1.0 && level <= 65535.0; }

}  // namespace

// Uses the stored HDR metadata. The -1 for hours means that no timecode is written.
QELDeckLinkOutputDevice::Result QELDeckLinkOutputDevice::scheduleVideoFrame(
    const std::shared_ptr<platform::PixelBuffer>& buffer, platform::MediaTime timestamp) {
  return scheduleVideoFrame(buffer, timestamp, hdrMetadata_, -1, 0, 0, 0, false);
}

// The caller's metadata replaces the stored one entirely: an empty optional sends the frame as SDR
// even when hdrMetadata_ is set.
QELDeckLinkOutputDevice::Result QELDeckLinkOutputDevice::scheduleVideoFrame(
    const std::shared_ptr<platform::PixelBuffer>& buffer, platform::MediaTime timestamp,
    const std::optional<QELHDRMetadata>& metadata) {
  return scheduleVideoFrame(buffer, timestamp, metadata, -1, 0, 0, 0, false);
}

// A timestamp that is not numeric takes the next free slot. A numeric one is converted to the
// mode's timescale and rounded to the nearest slot; index is left untouched when the answer is
// skip.
QELDeckLinkOutputDevice::Slot QELDeckLinkOutputDevice::frameIndexFor(platform::MediaTime timestamp,
                                                                     std::int64_t& index) const {
  if (!timestamp.isNumeric()) {
    index = frameIndex_;
    return Slot::use;
  }
  const auto converted = timestamp.converted(static_cast<std::int32_t>(frameTimescale_));
  if (!converted || !converted->isNumeric() || converted->value < 0) return Slot::skip;
  const std::int64_t value = converted->value;
  std::int64_t nearest = value / frameDuration_;
  const std::int64_t remainder = value % frameDuration_;
  // Comparing the two distances avoids doubling the remainder, which could overflow. With a
  // duration of 1001, value 1500 leaves 499 and stays in slot 1, while 1502 leaves 501 and moves
  // to slot 2.
  if (frameDuration_ - remainder <= remainder) ++nearest;  // an exact half rounds up
  // Slots below frameIndex_ are already used or passed over. The upper limit keeps index *
  // frameDuration_ within 64 bits when the display time is computed.
  if (nearest < frameIndex_ || nearest >= std::numeric_limits<std::int64_t>::max() / frameDuration_) {
    return Slot::skip;
  }
  index = nearest;
  return Slot::use;
}

// Success does not always mean a frame was queued: a repeated picture and a skipped slot also
// return an empty result. The pool position and frameIndex_ move only after the card accepts the
// frame, so a failure on the way leaves the same pool entry and slot for the next call.
QELDeckLinkOutputDevice::Result QELDeckLinkOutputDevice::scheduleVideoFrame(
    const std::shared_ptr<platform::PixelBuffer>& buffer, platform::MediaTime timestamp,
    const std::optional<QELHDRMetadata>& metadata, std::int32_t hours, std::int32_t minutes, std::int32_t seconds,
    std::int32_t frames, bool dropFrame) {
  if (!isPlaying()) return bridge_errors::fail(6, bridge_errors::kPlaybackNotStarted);
  if (!buffer) return bridge_errors::fail(16, bridge_errors::kUnsupportedSource);
  // The player offers the newest picture on every tick: a repeat is no new
  // frame.
  if (buffer == lastScheduledBuffer_) return {};

  std::int64_t index = 0;
  if (frameIndexFor(timestamp, index) == Slot::skip) return {};

  // The depth limit applies only once playback has started, so frames queued before that are not
  // held back by it. A failed query does not block the frame either.
  if (playbackStarted_.load(std::memory_order_acquire)) {
    std::uint32_t buffered = 0;
    if (deckLinkOutput_->GetBufferedVideoFrameCount(buffered) == dl::kResultOk && buffered >= maxQueueDepth_) {
      // Remembered, so that offering the same picture again is no new frame.
      lastScheduledBuffer_ = buffer;
      return bridge_errors::fail(14, bridge_errors::kQueueFull);
    }
  }

  if (pixelFormat_ != bv::kPixelFormat8BitYUV && pixelFormat_ != bv::kPixelFormat10BitYUV &&
      pixelFormat_ != bv::kPixelFormat10BitRGB) {
    return bridge_errors::fail(15, bridge_errors::kUnsupportedOutputFormat);
  }
  // 10-bit RGB goes out as SDR only, so metadata with a non-zero eotf is refused; metadata whose
  // eotf is 0 passes.
  if (pixelFormat_ == bv::kPixelFormat10BitRGB &&
      ((metadata && metadata->eotf != 0) || !QELGpuConverter::isPackableR210Source(*buffer))) {
    return bridge_errors::fail(16, bridge_errors::kRGBNeedsSDR);
  }
  if (!QELGpuConverter::isPackableBiplanarFormat(buffer->pixelFormat())) {
    return bridge_errors::fail(16, bridge_errors::kUnsupportedSource);
  }

  const std::int64_t width = buffer->width();
  std::int64_t rowBytes = 0;
  if (pixelFormat_ == bv::kPixelFormat10BitYUV) {
    // v210 rows are padded to groups of 48 pixels in 128 bytes: 1920 pixels make 40 groups and
    // 5120 bytes, and 1280 round up to 27 groups and 3456 bytes.
    rowBytes = (width + 47) / 48 * 128;
  } else if (pixelFormat_ == bv::kPixelFormat8BitYUV) {
    rowBytes = width * 2;
  } else if (deckLinkOutput_->RowBytesForPixelFormat(pixelFormat_, width, rowBytes) != dl::kResultOk || rowBytes < 1) {
    return bridge_errors::fail(15, bridge_errors::kRGBRowBytesFailed);
  }
  // The frame is created with a 32-bit row size, so a larger value must stop here, before the cast
  // below.
  if (rowBytes > std::numeric_limits<std::int32_t>::max()) {
    return bridge_errors::fail(7, bridge_errors::kCreateFrameFailed);
  }

  const QELHDRMetadata* hdr = metadata ? &*metadata : nullptr;
  // An eotf of 0 counts as SDR. HDR on a device that cannot signal it is an error, so the picture
  // does not go out without its HDR label.
  if (hdr && hdr->eotf != 0 && !supportsHDR_) return bridge_errors::fail(20, bridge_errors::kCannotSignalHDR);
  const bool isHDR = hdr && supportsHDR_ && hdr->eotf != 0;
  // These bits name the HDR items this frame will carry. dequeuePooledFrame uses them to decide on
  // reuse and writeMetadata to decide what to write, so both must get the same value.
  std::uint8_t hdrFields = 0;
  if (isHDR) {
    hdrFields = kHDRItemTransfer;
    // Mastering and light-level items go only with eotf 2; other non-zero values carry the
    // transfer item alone. For example, eotf 2 with a MaxCLL of 1000 and no MaxFALL sets the
    // transfer and MaxCLL bits, plus mastering if present.
    if (hdr->eotf == 2) {
      if (hdr->hasMasteringDisplay) hdrFields |= kHDRItemMasteringDisplay;
      if (isLightLevel(hdr->maxContentLightLevel.value_or(0))) hdrFields |= kHDRItemMaxCLL;
      if (isLightLevel(hdr->maxFrameAverageLightLevel.value_or(0))) hdrFields |= kHDRItemMaxFALL;
    }
  }
  const std::uint32_t flags = isHDR ? bv::kFrameContainsHDRMetadata : bv::kFrameFlagDefault;

  auto frame =
      dequeuePooledFrame(buffer->width(), buffer->height(), static_cast<std::int32_t>(rowBytes), flags, hdrFields);
  if (!frame) return bridge_errors::fail(7, bridge_errors::kCreateFrameFailed);

  // A reused frame still carries the timecodes of its last trip.
  if (timecodeMode_ == kTimecodeRP188) {
    // All four formats are reset because writeTimecode may choose a different one for each frame.
    // At 60 fps progressive, even counts use VITC1 and odd ones VITC2, so a reused frame could
    // otherwise show both.
    for (auto format :
         {bv::kTimecodeRP188HighFrameRate, bv::kTimecodeRP188VITC1, bv::kTimecodeRP188VITC2, bv::kTimecodeRP188LTC}) {
      frame->SetTimecode(format);
    }
  } else if (timecodeMode_ == kTimecodeVITC) {
    frame->SetTimecode(bv::kTimecodeVITC);
    frame->SetTimecode(bv::kTimecodeVITCField2);
  }
  // Negative hours mean that the caller gave no timecode; the resets above still apply.
  if (hours >= 0 && timecodeMode_ != kTimecodeOff) {
    if (auto written = writeTimecode(*frame, hours, minutes, seconds, frames, dropFrame); !written) return written;
  }
  if (auto written = writeMetadata(*frame, *buffer, isHDR ? hdr : nullptr, hdrFields); !written) return written;
  if (auto packed = packInto(*frame, *buffer); !packed) return packed;

  const std::int64_t displayTime = index * frameDuration_;
  // The check comes after the pack because packing takes time, and a slot that was ahead at the
  // start may have passed by now. Reaching the display time exactly already counts as late. Frames
  // without a numeric timestamp are not checked.
  if (timestamp.isNumeric()) {
    const auto now = scheduledStreamTime(static_cast<std::int32_t>(frameTimescale_));
    if (now.isNumeric() && now.value >= displayTime) {
      framesLate_.fetch_add(1, std::memory_order_relaxed);
      return bridge_errors::fail(19, bridge_errors::kMissedSlot);
    }
  }
  if (deckLinkOutput_->ScheduleVideoFrame(frame, displayTime, frameDuration_, frameTimescale_) != dl::kResultOk) {
    return bridge_errors::fail(8, bridge_errors::kScheduleVideoFailed);
  }
  // The ring moves on only for a frame the card took, so the next call gets the following pool
  // entry.
  framePoolIndex_ = (framePoolIndex_ + 1) % framePool_.size();
  // A jump leaves a gap that cannot be filled later: if frameIndex_ was 10 and this frame took
  // slot 13, slots 10 to 12 stay empty and 14 is the next free one.
  frameIndex_ = index + 1;
  ++totalFramesScheduled_;
  lastScheduledBuffer_ = buffer;
  return {};
}

// Returns the frame at the current ring position without advancing it, creating it on first use. A
// change of size or pixel format discards the whole pool. The row size is not compared, since the
// caller derives it from the width and format.
std::shared_ptr<dl::MutableVideoFrame> QELDeckLinkOutputDevice::dequeuePooledFrame(
    std::int32_t width, std::int32_t height, std::int32_t rowBytes, std::uint32_t flags, std::uint8_t hdrFields) {
  if (framePool_.empty() || width != poolWidth_ || height != poolHeight_ || pixelFormat_ != poolFormat_) {
    emptyPool();
    framePool_.resize(kPoolSize);
    poolWidth_ = width;
    poolHeight_ = height;
    poolFormat_ = pixelFormat_;
  }
  PooledOutputFrame& slot = framePool_[framePoolIndex_];
  // Items the frame carries but the new one would not set would stay on it.
  if (slot.frame && (slot.hdrFields & ~hdrFields) == 0 && slot.frame->SetFlags(flags) == dl::kResultOk) {
    slot.hdrFields = hdrFields;
    return slot.frame;
  }
  std::shared_ptr<dl::MutableVideoFrame> made;
  // On failure the slot keeps its old frame and field bits, so the two still match.
  if (deckLinkOutput_->CreateVideoFrame(width, height, rowBytes, pixelFormat_, flags, made) != dl::kResultOk || !made) {
    return nullptr;
  }
  slot.frame = made;
  slot.hdrFields = hdrFields;
  return made;
}

QELDeckLinkOutputDevice::Result QELDeckLinkOutputDevice::writeTimecode(dl::MutableVideoFrame& frame, std::int32_t hours,
                                                                       std::int32_t minutes, std::int32_t seconds,
                                                                       std::int32_t frames, bool dropFrame) {
  const std::uint32_t flags = dropFrame ? bv::kTimecodeFlagDropFrame : 0;
  const auto write = [&](std::uint32_t format, std::int32_t frameCount, std::uint32_t withFlags) {
    return frame.SetTimecodeFromComponents(format, static_cast<std::uint8_t>(hours), static_cast<std::uint8_t>(minutes),
                                           static_cast<std::uint8_t>(seconds), static_cast<std::uint8_t>(frameCount),
                                           withFlags) == dl::kResultOk;
  };
  const auto rejected = [] { return bridge_errors::fail(18, bridge_errors::kTimecodeRejected); };

  // VITC takes the frame count as given, in a single write, whatever the frame rate.
  if (timecodeMode_ == kTimecodeVITC) return write(bv::kTimecodeVITC, frames, flags) ? Result{} : rejected();

  // The mode's rate in whole frames per second, halves away from zero
  // (written so that no term can overflow).
  std::int64_t fps = 0;
  // 60000/1001 gives 59 with remainder 941, and 941 is at least 1001 - 941 = 60, so the rate
  // becomes 60. A duration below 1 leaves the rate at 0 and avoids dividing by zero.
  if (frameDuration_ >= 1) {
    fps = frameTimescale_ / frameDuration_;
    const std::int64_t remainder = frameTimescale_ % frameDuration_;
    if (remainder >= frameDuration_ - remainder) ++fps;
  }
  // Above 30 fps the high-frame-rate timecode carries the full count. It is written in addition to
  // the formats chosen below.
  if (fps > 30 && supportsHighFrameRateTimecode_ && !write(bv::kTimecodeRP188HighFrameRate, frames, flags)) {
    return bridge_errors::fail(18, bridge_errors::kHighFrameRateTimecodeRejected);
  }
  // Interlaced frames carry the same count for both fields, with the field mark on the second.
  if (!progressiveMode_) {
    const bool ok = write(bv::kTimecodeRP188VITC1, frames, flags) &&
                    write(bv::kTimecodeRP188VITC2, frames, flags | bv::kTimecodeFlagFieldMark);
    return ok ? Result{} : rejected();
  }
  if (fps <= 30) return write(bv::kTimecodeRP188VITC1, frames, flags) ? Result{} : rejected();
  if (fps <= 60) {
    // RP188 counts to 30: frame pairs share a count, the second one marked.
    const std::int32_t half = frames / 2;
    const bool ok = frames % 2 == 0 ? write(bv::kTimecodeRP188VITC1, half, flags)
                                    : write(bv::kTimecodeRP188VITC2, half, flags | bv::kTimecodeFlagFieldMark);
    return ok ? Result{} : rejected();
  }
  // Above 60 fps the high-frame-rate timecode written earlier is the only one, so without support
  // for it the timecode is rejected.
  return supportsHighFrameRateTimecode_ ? Result{} : rejected();
}

// The flag keeps a failure that repeats on every frame from filling the log; only the first result
// code is reported.
void QELDeckLinkOutputDevice::logMetadataFailureOnce(dl::DeckLinkResult result) {
  if (frameMetadataFailureLogged_) return;
  frameMetadataFailureLogged_ = true;
  deckLinkBridgeLogger()->warn("[QELDeckLink] Could not write output frame metadata (0x{:08x})",
                               static_cast<std::uint32_t>(result));
}

// SDR metadata is best effort: a failure is logged and the frame still goes out. With HDR, one
// failed item fails the whole frame, because the display would get an incomplete description.
QELDeckLinkOutputDevice::Result QELDeckLinkOutputDevice::writeMetadata(dl::MutableVideoFrame& frame,
                                                                       const platform::PixelBuffer& buffer,
                                                                       const QELHDRMetadata* hdr,
                                                                       std::uint8_t hdrFields) {
  auto extensions = frame.QueryMetadataExtensions();
  if (!extensions) {
    if (!hdr) return {};
    logMetadataFailureOnce(dl::kResultNoInterface);
    return bridge_errors::fail(20, bridge_errors::kMetadataWriteFailed);
  }
  if (!hdr) {
    // packInto hands the same transform flag to the converter, so with it on the tag must be Rec.
    // 709 whatever the source says.
    const std::int64_t colourspace = rec709TransformEnabled_ ? bv::kColorspaceRec709 : sdrColourspaceOf(buffer);
    if (auto result = extensions->SetInt(bv::kMetadataColorspace, colourspace); result != dl::kResultOk) {
      logMetadataFailureOnce(result);
    }
    return {};
  }
  bool failed = false;
  // A failed item does not stop the others from being tried; the error is returned once at the
  // end.
  const auto check = [&](dl::DeckLinkResult result) {
    if (result == dl::kResultOk) return;
    logMetadataFailureOnce(result);
    failed = true;
  };
  check(extensions->SetInt(bv::kMetadataEOTF, hdr->eotf));
  check(extensions->SetInt(bv::kMetadataColorspace, hdr->colorspace));
  if ((hdrFields & kHDRItemMasteringDisplay) != 0) {
    const std::pair<dl::ItemId, double> items[] = {
        {bv::kMetadataRedPrimaryX, hdr->redPrimaryX},
        {bv::kMetadataRedPrimaryY, hdr->redPrimaryY},
        {bv::kMetadataGreenPrimaryX, hdr->greenPrimaryX},
        {bv::kMetadataGreenPrimaryY, hdr->greenPrimaryY},
        {bv::kMetadataBluePrimaryX, hdr->bluePrimaryX},
        {bv::kMetadataBluePrimaryY, hdr->bluePrimaryY},
        {bv::kMetadataWhitePointX, hdr->whitePointX},
        {bv::kMetadataWhitePointY, hdr->whitePointY},
        {bv::kMetadataMaxDisplayMasteringLuminance, hdr->maxDisplayMasteringLuminance},
        {bv::kMetadataMinDisplayMasteringLuminance, hdr->minDisplayMasteringLuminance},
    };
    for (const auto& [item, value] : items) check(extensions->SetFloat(item, value));
  }
  // The MaxCLL and MaxFALL bits are set only for levels that passed isLightLevel, so the optionals
  // read here hold a value.
  if ((hdrFields & kHDRItemMaxCLL) != 0) check(extensions->SetFloat(bv::kMetadataMaxCLL, *hdr->maxContentLightLevel));
  if ((hdrFields & kHDRItemMaxFALL) != 0) {
    check(extensions->SetFloat(bv::kMetadataMaxFALL, *hdr->maxFrameAverageLightLevel));
  }
  if (failed) return bridge_errors::fail(20, bridge_errors::kMetadataWriteFailed);
  return {};
}

QELDeckLinkOutputDevice::Result QELDeckLinkOutputDevice::packInto(dl::MutableVideoFrame& frame,
                                                                  const platform::PixelBuffer& buffer) {
  // The stride comes from the frame itself rather than from the size requested at creation, so the
  // converter follows the frame's real layout.
  const std::int64_t rowBytes = frame.GetRowBytes();
  auto videoBuffer = frame.QueryVideoBuffer();
  if (!videoBuffer || videoBuffer->StartAccess(dl::kBufferAccessWrite) != dl::kResultOk) {
    return bridge_errors::fail(7, bridge_errors::kFrameBufferAccessFailed);
  }
  void* bytes = nullptr;
  if (videoBuffer->GetBytes(bytes) != dl::kResultOk || !bytes) {
    // Access has been opened by now, so this early return must close it as well.
    videoBuffer->EndAccess(dl::kBufferAccessWrite);
    return bridge_errors::fail(7, bridge_errors::kFrameBufferAccessFailed);
  }
  // Stays false when there is no shared converter or the frame's dimensions are unusable, so these
  // cases end in the same convert error as a failed pack.
  bool packed = false;
  const std::int64_t height = frame.GetHeight();
  QELGpuConverter* converter = QELGpuConverter::sharedConverter();
  if (converter && rowBytes >= 1 && height >= 1) {
    const std::span destination(static_cast<std::uint8_t*>(bytes), static_cast<std::size_t>(rowBytes * height));
    const auto stride = static_cast<std::size_t>(rowBytes);
    if (pixelFormat_ == bv::kPixelFormat10BitYUV) {
      packed = converter->packBiplanarToV210(buffer, destination, stride, rec709TransformEnabled_);
    } else if (pixelFormat_ == bv::kPixelFormat8BitYUV) {
      packed = converter->packBiplanarToUYVY(buffer, destination, stride, rec709TransformEnabled_);
    } else {
      packed = converter->packBiplanarToR210(buffer, destination, stride, rec709TransformEnabled_);
    }
  }
  // Access ends before the result is checked, so a failed pack closes the buffer too, and the
  // frame is no longer open for writing when it is scheduled.
  videoBuffer->EndAccess(dl::kBufferAccessWrite);
  if (!packed) return bridge_errors::fail(17, bridge_errors::kConvertFailed);
  return {};
}

}  // namespace qel::capture
