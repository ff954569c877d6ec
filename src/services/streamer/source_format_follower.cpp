/*
 * Keeps the encoder's configuration in step with the pictures the source delivers. A picture or a
 * source notification is reduced to a SourceFormat, fitted onto the running configuration,
 * validated against the delivery colour policy and, if the format differs from the one last asked
 * for, sent down the session's encoder update channel. Both entry points end in the same apply
 * step, which does nothing while the session or its video pipeline is gone. The mutex guards only
 * the last picture seen and the last configuration asked for; it is released before the callback
 * and the send.
 */
#include "services/streamer/source_format_follower.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <spdlog/spdlog.h>

#include "codecs/encoder/video_encoder.hpp"
#include "color/video_color_signal.hpp"
#include "core/encoder_update.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"
#include "platform/runtime/log.hpp"
#include "services/streamer/session_orchestrator.hpp"
#include "services/streamer/streamer_delivery_color_policy.hpp"

namespace qel::services::streamer {

namespace {

using core::BitDepth;
using core::ChromaSubsampling;
using core::VideoEncoderConfig;

// RGB yields nullopt, which lets the caller fall back to the chroma already running.
std::optional<ChromaSubsampling> chromaOf(platform::PixelChroma chroma) {
  switch (chroma) {
    case platform::PixelChroma::yuv420: return ChromaSubsampling::yuv420;
    case platform::PixelChroma::yuv422: return ChromaSubsampling::yuv422;
    case platform::PixelChroma::yuv444: return ChromaSubsampling::yuv444;
    case platform::PixelChroma::rgb: break;
  }
  return std::nullopt;
}

// Codec, chroma and depth must match within one table entry; each being supported in some other
// combination is not enough.
bool encoderCarries(core::VideoCodec codec, ChromaSubsampling chroma, BitDepth depth) {
  return std::ranges::any_of(codecs::VideoEncoder::supportedFormats, [&](const auto& format) {
    return format.codec == codec && format.chroma == chroma && format.bitDepth == depth;
  });
}

// Depth, chroma and range of the pixels. RGB pictures name no chroma
// layout or range of their own: the running ones stay and the encoder's
// conversion makes them.
void fitPixels(VideoEncoderConfig& config, platform::FourCharCode pixelFormat) {
  const auto* info = platform::pixelFormatInfo(pixelFormat);
  if (info == nullptr) return;
  // Depth has two steps here: a 12-bit source maps to bit10, and 8 bits or fewer to bit8.
  const auto depth = info->bitDepth > 8 ? BitDepth::bit10 : BitDepth::bit8;
  const auto chroma = chromaOf(info->chroma).value_or(config.chromaSubsampling);
  // Depth and chroma move together or not at all. If the codec has no entry for the pair, both
  // keep their running values, while the range below still follows the pixels.
  if (encoderCarries(config.codec, chroma, depth)) {
    config.bitDepth = depth;
    config.chromaSubsampling = chroma;
  }
  if (!info->isRGB) config.signalRange = info->isFullRange ? core::SignalRange::full : core::SignalRange::video;
}

void fitColour(VideoEncoderConfig& config, const core::VideoColorContract& stated) {
  const auto delivered = StreamerDeliveryColorPolicy::deliveryContract(stated);
  config.colorPrimaries = delivered.primaries;
  config.transferFunction = delivered.transfer;
  config.matrixCoefficients = delivered.matrix;
  // Mastering metadata only describes an HDR signal.
  if (!delivered.isHDR()) config.hdrMetadata.reset();
}

// The same format, whatever the bitrate each was asked at.
bool sameFormat(VideoEncoderConfig a, const VideoEncoderConfig& b) {
  // The copy takes over b's rates, so the comparison below sees equal values there and only the
  // remaining fields decide.
  a.bitrate = b.bitrate;
  a.averageBitrateCap = b.averageBitrateCap;
  return a == b;
}

}  // namespace

SourceFormat SourceFormat::of(const platform::PixelBuffer& picture, double frameRate) {
  const auto detection = color::VideoColorDetection::fromPixelBuffer(picture);
  // A colour that detection partly had to assume is dropped, so a guess never replaces the running
  // colour.
  return {.width = picture.width(),
          .height = picture.height(),
          .frameRate = frameRate,
          .pixelFormat = picture.pixelFormat(),
          .colour = detection.hasAssumptions() ? std::nullopt : std::optional(detection.contract)};
}

SourceFormat SourceFormat::of(const core::VideoSourceInfo& info) {
  return {.width = info.width,
          .height = info.height,
          .frameRate = info.frameRate,
          .pixelFormat = info.pixelFormat,
          .colour = std::nullopt};
}

// Starts from the running configuration and overwrites only what the source states. A zero size, a
// rate that is zero or not finite, or a missing colour leaves the running value in place.
VideoEncoderConfig SourceFormatFollower::fit(const VideoEncoderConfig& running, const SourceFormat& seen) {
  auto next = running;
  if (seen.width > 0 && seen.height > 0) {
    next.width = seen.width;
    next.height = seen.height;
  }
  if (std::isfinite(seen.frameRate) && seen.frameRate > 0) next.frameRate = seen.frameRate;
  fitPixels(next, seen.pixelFormat);
  if (seen.colour) fitColour(next, *seen.colour);
  return next;
}

// Three outcomes: nullopt when the fitted configuration equals the running one, the new
// configuration when it is valid, or the policy's description of why it is refused.
std::expected<std::optional<VideoEncoderConfig>, std::string_view> SourceFormatFollower::follow(
    const VideoEncoderConfig& running, const SourceFormat& seen) {
  auto next = fit(running, seen);
  if (next == running) return std::nullopt;
  if (const auto valid = StreamerDeliveryColorPolicy::validate(next); !valid) {
    return std::unexpected(StreamerDeliveryColorPolicy::description(valid.error()));
  }
  return next;
}

SourceFormatFollower::SourceFormatFollower(std::weak_ptr<SessionOrchestrator> session,
                                           std::weak_ptr<core::VideoSource> source,
                                           std::function<void(const core::VideoEncoderConfig&)> reconfiguring)
    : logger_(platform::logger("qel.services.source-format")),
      session_(std::move(session)),
      source_(std::move(source)),
      reconfiguring_(std::move(reconfiguring)) {}

void SourceFormatFollower::pictureSeen(const std::shared_ptr<platform::PixelBuffer>& picture) {
  if (!picture) return;
  auto seen = SourceFormat::of(*picture, 0);
  {
    const std::lock_guard lock(mutex_);
    // Repeated pictures of one format stop here. The stored copy keeps rate 0, as does each new
    // one, so the rate filled in below cannot make equal pictures look different.
    if (lastPicture_ == seen) return;
    lastPicture_ = seen;
  }
  // Pictures do not carry their rate: the source says it.
  if (const auto source = source_.lock()) {
    if (const auto info = source->sourceInfo()) seen.frameRate = info->frameRate;
  }
  apply(seen);
}

void SourceFormatFollower::formatChanged() {
  const auto source = source_.lock();
  if (!source) return;
  if (const auto info = source->sourceInfo()) apply(SourceFormat::of(*info));
}

void SourceFormatFollower::apply(const SourceFormat& seen) {
  const auto session = session_.lock();
  const auto pipeline = session ? session->videoPipeline() : nullptr;
  if (!pipeline) return;
  auto running = pipeline->encoderConfig();
  // The encoder runs at the rate the bitrate policy last gave it, which its
  // confirmed configuration may not show yet.
  const auto bitrate = session->bitratePolicy().locked(
      [](const SessionBitratePolicy::State& state) { return state.lastEncoderBitrateBps; });
  // The fitted configuration inherits this bitrate, so a format change does not send the encoder
  // back to an older rate.
  if (bitrate && *bitrate >= 1) running.bitrate = *bitrate;

  const auto decision = follow(running, seen);
  if (!decision) {
    logger_->warn("The source's new colour cannot be streamed; keeping the running format. {}", decision.error());
    return;
  }
  // No change against the running configuration still goes on to the comparison below. With 1080p
  // running and 720p already asked for, a source back at 1080p gives the running configuration
  // here, which differs from the one asked for and is sent.
  const auto next = decision->value_or(running);
  {
    // A configuration already queued and not yet confirmed is what the
    // encoder is about to run: it is the one to compare with, so a source
    // that turns back before the encoder followed is followed back.
    const std::lock_guard lock(mutex_);
    if (sameFormat(next, asked_.value_or(running))) return;
    asked_ = next;
  }
  logger_->info("Source format changed to {}x{} at {} fps; reconfiguring the encoder", next.width, next.height,
                next.frameRate);
  // The callback gets the new configuration before the update is queued.
  if (reconfiguring_) reconfiguring_(next);
  session->encoderUpdateChannel()->send(core::EncoderUpdate::configure(next));
}

}  // namespace qel::services::streamer
