/*
 * Translates an encoder configuration into property writes on a compression session. For a new
 * session, apply runs profile, latency, rate control, keyframe and colour steps in that order and
 * stops at the first one that fails; updateRateControl later rewrites just the rate properties for
 * a new bitrate. Every write goes through a status check that names the refused key, except the
 * frame delay, which is judged by the value read back. Two process-wide settings can override the
 * real-time and speed defaults, and they are read when the latency step runs, so changing them
 * does not touch a session already configured. The HDR payload builder serves the colour step and
 * also accepts a stream's format description.
 */
#include "codecs/encoder/vt_property_set.hpp"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "codecs/hardware_video_format.hpp"
#include "color/core_video_color_metadata.hpp"
#include "platform/data/wire_enum.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/video_format_description.hpp"
#include "platform/runtime/log.hpp"

namespace qel::codecs::VTPropertySet {
namespace {

using core::ChromaSubsampling;
using core::VideoCodec;
using core::VideoEncoderConfig;

// The function-local static creates the logger on first use, once even with concurrent callers,
// instead of during static initialisation.
const std::shared_ptr<spdlog::logger>& propertyLog() {
  static const auto log = platform::logger("qel.codecs.vt-props");
  return log;
}

// -1 unset, 0 false, 1 true.
std::atomic<int> realTimeSetting{-1};
std::atomic<int> prioritizeSpeedSetting{-1};

// An optional flag is packed into one int so that a single atomic load sees a whole value. Relaxed
// order suffices because no other data is published through the setting.
std::optional<bool> readSetting(const std::atomic<int>& setting) {
  const int value = setting.load(std::memory_order_relaxed);
  if (value < 0) return std::nullopt;
  return value == 1;
}

void writeSetting(std::atomic<int>& setting, std::optional<bool> value) {
  setting.store(value ? (*value ? 1 : 0) : -1, std::memory_order_relaxed);
}

// Turns a refused write into propertyRejected with the key and the raw status, so a caller can
// pass the result straight up. Properties written before the refusal stay as they are.
Result set(VideoCompressionSession& session, std::string_view key, CompressionPropertyValue value) {
  if (const OSStatus status = session.setProperty(key, std::move(value)); status != noErr) {
    return std::unexpected(VTSessionError::propertyRejected(std::string(key), status));
  }
  return {};
}

bool isH264With444(const VideoEncoderConfig& config) {
  return config.codec == VideoCodec::h264 && config.chromaSubsampling == ChromaSubsampling::yuv444;
}

// For 4:2:2 the bit depth is not consulted: the 10-bit profile is the single choice. The return
// after the switch covers a value outside the enumeration.
std::string_view hevcProfileLevel(const VideoEncoderConfig& config) {
  const bool ten = config.bitDepth == core::BitDepth::bit10;
  switch (config.chromaSubsampling) {
    case ChromaSubsampling::yuv420: return ten ? "HEVC_Main10_AutoLevel" : "HEVC_Main_AutoLevel";
    case ChromaSubsampling::yuv422: return "HEVC_Main42210_AutoLevel";
    case ChromaSubsampling::yuv444: return ten ? "HEVC_Main44410_AutoLevel" : "HEVC_Main444_AutoLevel";
  }
  return "HEVC_Main_AutoLevel";
}

// PQ only: an HLG configuration does not pass, and so gets no mastering or light-level payload.
bool isPQHEVC(const VideoEncoderConfig& config) {
  return config.codec == VideoCodec::hevc && config.transferFunction == core::VTTransferFunction::pq;
}

// Returns a copy, so the result outlives the description. A null description, a missing key and a
// value that is not raw bytes all come back as nullopt, which lets callers fall back in one place.
std::optional<std::vector<std::uint8_t>> extensionBytes(const platform::VideoFormatDescription* description,
                                                        std::string_view key) {
  if (description == nullptr) return std::nullopt;
  const auto* value = description->extension(key);
  const auto* bytes = value ? std::get_if<platform::FormatDescriptionBytes>(value) : nullptr;
  if (bytes == nullptr) return std::nullopt;
  return *bytes;
}

// Big-endian whatever the host's byte order: 1000 is 0x03E8 and is stored as 03 E8.
void putU16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

// The shifts run 24, 16, 8, 0, which puts the most significant byte first.
void putU32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

}  // namespace

std::optional<bool> realTimeOverride() { return readSetting(realTimeSetting); }
void setRealTimeOverride(std::optional<bool> value) { writeSetting(realTimeSetting, value); }
std::optional<bool> prioritizeSpeedOverride() { return readSetting(prioritizeSpeedSetting); }
void setPrioritizeSpeedOverride(std::optional<bool> value) { writeSetting(prioritizeSpeedSetting, value); }

// Nothing is rolled back on failure: the steps that already ran leave their properties on the
// session, so the caller should treat a failed session as partly configured.
Result apply(const VideoEncoderConfig& config, VideoCompressionSession& session) {
  for (auto* step :
       {applyProfileLevel, applyLatencyProperties, applyRateControl, applyKeyframeProperties, applyColorProperties}) {
    if (auto result = step(config, session); !result) return result;
  }
  return {};
}

Result applyProfileLevel(const VideoEncoderConfig& config, VideoCompressionSession& session) {
  if (config.codec == VideoCodec::hevc) {
    return set(session, kVTCompressionPropertyKey_ProfileLevel, std::string(hevcProfileLevel(config)));
  }
  // H.264 takes its profile from the shared format table, keyed by the wire name of the chroma and
  // the numeric bit depth, while HEVC uses the local mapping above.
  const HardwareVideoFormat format{"h264", std::string(platform::toWire(config.chromaSubsampling)),
                                   static_cast<int>(core::rawValue(config.bitDepth))};
  if (auto result = set(session, kVTCompressionPropertyKey_ProfileLevel, std::string(format.profileLevel())); !result) {
    return result;
  }
  // Entropy mode is an H.264 choice; HEVC has returned before this point.
  return set(session, kVTCompressionPropertyKey_H264EntropyMode, std::string(kVTH264EntropyMode_CABAC));
}

// Writes real-time mode in both directions, but the speed preference only when it is wanted; a
// false override therefore leaves the session's own default in place instead of writing false.
Result applyLatencyProperties(const VideoEncoderConfig& config, VideoCompressionSession& session) {
  const bool realTime = realTimeOverride().value_or(defaultRealTime(config));
  if (auto result = set(session, kVTCompressionPropertyKey_RealTime, realTime); !result) return result;
  // Without reordering, frames come out in presentation order and none waits for a later frame to
  // be coded first.
  if (auto result = set(session, kVTCompressionPropertyKey_AllowFrameReordering, false); !result) return result;
  // The 4:4:4 H.264 encoder refuses any frame-delay request.
  if (!isH264With444(config)) {
    if (auto result = setMaxFrameDelay(requestedMaxFrameDelay(config), session); !result) return result;
  }
  if (auto result = set(session, kVTCompressionPropertyKey_ExpectedFrameRate, config.frameRate); !result) {
    return result;
  }
  if (prioritizeSpeedOverride().value_or(defaultPrioritizeSpeed(config))) {
    return set(session, kVTCompressionPropertyKey_PrioritizeEncodingSpeedOverQuality, true);
  }
  return {};
}

// Succeeds only when the session is known to hold back no more than the requested number of
// frames. What counts is the value read back, not whether the write was accepted.
Result setMaxFrameDelay(std::int64_t requested, VideoCompressionSession& session) {
  const auto key = kVTCompressionPropertyKey_MaxFrameDelayCount;
  const auto supported = session.supportedProperties();
  const auto entry = supported.find(key);
  // A property listed as read-only is not written at all; it gets the status such a write would
  // give, so both cases continue to the check below.
  const OSStatus status = entry != supported.end() && entry->second == PropertyReadWriteStatus::readOnly
                              ? kVTPropertyReadOnlyErr
                              : session.setProperty(key, requested);
  // Read-only is tolerated because the encoder's fixed delay may already be within the limit. Any
  // other error ends here.
  if (status != noErr && status != kVTPropertyReadOnlyErr) {
    return std::unexpected(VTSessionError::propertyRejected(std::string(key), status));
  }
  const auto value = session.copyProperty(key);
  const auto* delay = value ? std::get_if<std::int64_t>(&*value) : nullptr;
  // With 2 requested, a reading of 0, 1 or 2 passes. A reading of 3, a negative one, or one that
  // is missing or not an integer is refused.
  if (delay == nullptr || *delay < 0 || *delay > requested) {
    return std::unexpected(
        VTSessionError::invalidConfiguration(fmt::format("Encoder cannot verify MaxFrameDelayCount <= {}", requested)));
  }
  return {};
}

// These are upper bounds, not exact delays: setMaxFrameDelay accepts any smaller value, and a
// low-latency session must report exactly 0.
std::int64_t requestedMaxFrameDelay(const VideoEncoderConfig& config) {
  switch (config.behaviorMode) {
    case core::EncoderBehaviorMode::lowLatency: return 0;
    case core::EncoderBehaviorMode::balanced: return 2;
    case core::EncoderBehaviorMode::fidelity: return 4;
  }
  return 0;
}

// The limit admits up to 2,073,600 pixels, so 1920x1080 is real-time by default and 1920x1088,
// with 2,088,960, is not. HEVC and other chroma formats default to false at any size.
bool defaultRealTime(const VideoEncoderConfig& config) {
  return config.codec == VideoCodec::h264 && config.chromaSubsampling == ChromaSubsampling::yuv420 &&
         config.width * config.height < 2073601;
}

bool defaultPrioritizeSpeed(const VideoEncoderConfig& config) {
  if (config.chromaSubsampling != ChromaSubsampling::yuv420) return false;
  switch (config.behaviorMode) {
    case core::EncoderBehaviorMode::lowLatency: return true;
    case core::EncoderBehaviorMode::balanced:
      // Compares pixels per second, in floating point so that the product cannot overflow an
      // integer. 3840x2160 at 30 fps is about 249 million and stays on quality; at 60 fps it is
      // about 498 million and prefers speed.
      return config.frameRate * static_cast<double>(config.width) * static_cast<double>(config.height) > 3e8;
    case core::EncoderBehaviorMode::fidelity: return false;
  }
  return false;
}

// Maps a bitrate to a quality level through bits per pixel, so the same bitrate gives lower
// quality at a larger size or higher rate. 20 Mbps at 1920x1080 and 60 fps is about 0.16 bits per
// pixel, which passes the 0.1 step and yields 0.65.
float constantQuality(std::int64_t bitrate, std::int64_t width, std::int64_t height, double frameRate) {
  const double bitsPerPixel =
      static_cast<double>(bitrate) / (static_cast<double>(width) * static_cast<double>(height) * frameRate);
  struct Step {
    double above;
    float quality;
  };
  // Must stay in descending order, because the first threshold exceeded wins. The comparison is
  // strict, and a bitrate of zero falls through to 0.20.
  static constexpr Step steps[] = {{0.5, 0.85F},  {0.2, 0.75F},  {0.1, 0.65F},
                                   {0.05, 0.55F}, {0.02, 0.40F}, {0.01, 0.30F}};
  for (const auto& step : steps) {
    if (bitsPerPixel > step.above) return step.quality;
  }
  return 0.20F;
}

// Returns the byte budget first and the window in seconds second, the order logRateControl also
// reads. The factor 0.125 turns bits into bytes: an 8 Mbps average with a 1.5 multiplier over one
// second allows 1,500,000 bytes. A negative average counts as zero.
std::vector<double> dataRateLimits(std::int64_t average, const VideoEncoderConfig& config) {
  const double multiplier = config.effectiveDataRateLimitBurstMultiplier();
  const double window = config.effectiveDataRateLimitWindowSeconds();
  const double bytes = window * (multiplier * static_cast<double>(std::max<std::int64_t>(average, 0)) * 0.125);
  return {bytes, window};
}

Result applyRateControl(const VideoEncoderConfig& config, VideoCompressionSession& session) {
  // In this mode the bitrate only selects a quality level; neither an average nor a data-rate
  // limit is written.
  if (config.rateControl == core::RateControl::crf) {
    const float quality = constantQuality(config.bitrate, config.width, config.height, config.frameRate);
    if (auto result = set(session, kVTCompressionPropertyKey_Quality, static_cast<double>(quality)); !result) {
      return result;
    }
    propertyLog()->info("VT rate control: crf quality={:.2f}", quality);
    return {};
  }
  const std::int64_t average =
      config.rateControl == core::RateControl::cbr ? config.bitrate : config.averageBitrate(config.bitrate);
  if (auto result = set(session, kVTCompressionPropertyKey_AverageBitRate, average); !result) return result;
  const auto limits = dataRateLimits(average, config);
  if (auto result = set(session, kVTCompressionPropertyKey_DataRateLimits, limits); !result) return result;
  logRateControl(config, limits);
  return {};
}

// Takes the new bitrate as an argument and uses the configuration for mode, size and burst
// settings, so config.bitrate may still hold the old value. If the limits are refused, the new
// average has already been set.
Result updateRateControl(std::int64_t bitrate, const VideoEncoderConfig& config, VideoCompressionSession& session) {
  if (config.rateControl == core::RateControl::crf) {
    const float quality = constantQuality(bitrate, config.width, config.height, config.frameRate);
    return set(session, kVTCompressionPropertyKey_Quality, static_cast<double>(quality));
  }
  const std::int64_t average = config.averageBitrate(bitrate);
  if (auto result = set(session, kVTCompressionPropertyKey_AverageBitRate, average); !result) return result;
  return set(session, kVTCompressionPropertyKey_DataRateLimits, dataRateLimits(average, config));
}

// Missing entries print as zero instead of being read out of bounds. The kbps figures are integer
// divisions, so 1999 bits per second shows as 1.
void logRateControl(const VideoEncoderConfig& config, const std::vector<double>& limits) {
  const double bytes = limits.empty() ? 0.0 : limits[0];
  const double window = limits.size() < 2 ? 0.0 : limits[1];
  propertyLog()->info("VT rate control: {} target={}kbps encoder={}kbps limit={}B/{:.2f}s burst={:.2f}x",
                      platform::toWire(config.rateControl), config.bitrate / 1000,
                      config.averageBitrate(config.bitrate) / 1000, std::llround(bytes), window,
                      config.effectiveDataRateLimitBurstMultiplier());
}

Result applyKeyframeProperties(const VideoEncoderConfig& config, VideoCompressionSession& session) {
  if (auto result = set(session, kVTCompressionPropertyKey_MaxKeyFrameInterval, config.keyframeInterval); !result) {
    return result;
  }
  // Written as a negation so that NaN is caught along with zero and negative rates. Without a
  // usable rate the interval cannot be turned into seconds, so the duration is left unset.
  if (!(config.frameRate > 0)) {
    return set(session, kVTCompressionPropertyKey_AllowTemporalCompression, !config.allIntra);
  }
  // With temporal compression off every frame is coded on its own, which makes a maximum keyframe
  // duration pointless.
  if (config.allIntra) return set(session, kVTCompressionPropertyKey_AllowTemporalCompression, false);
  // The same interval expressed in seconds: 120 frames at 60 fps give 2.0. It also bounds the gap
  // in time when frames arrive more slowly than the configured rate.
  if (auto result = set(session, kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration,
                        static_cast<double>(config.keyframeInterval) / config.frameRate);
      !result) {
    return result;
  }
  return set(session, kVTCompressionPropertyKey_AllowTemporalCompression, true);
}

// Unlisted values fall back to BT.709, as in the two mappings that follow.
std::string_view colorPrimariesProperty(core::VTColorPrimaries primaries) {
  using P = core::VTColorPrimaries;
  switch (primaries) {
    case P::bt709: return platform::kCVImageBufferColorPrimaries_ITU_R_709_2;
    case P::bt2020: return platform::kCVImageBufferColorPrimaries_ITU_R_2020;
    case P::displayP3: return platform::kCVImageBufferColorPrimaries_P3_D65;
    case P::dciP3: return platform::kCVImageBufferColorPrimaries_DCI_P3;
    case P::smpteC: return platform::kCVImageBufferColorPrimaries_SMPTE_C;
    case P::ebu3213: return platform::kCVImageBufferColorPrimaries_EBU_3213;
  }
  return platform::kCVImageBufferColorPrimaries_ITU_R_709_2;
}

std::string_view transferFunctionProperty(core::VTTransferFunction transfer) {
  using T = core::VTTransferFunction;
  switch (transfer) {
    case T::bt709:
    // Gamma 2.4 has no tag of its own here and is signalled as BT.709.
    case T::gamma24: return platform::kCVImageBufferTransferFunction_ITU_R_709_2;
    case T::srgb: return platform::kCVImageBufferTransferFunction_sRGB;
    case T::gamma26: return platform::kCVImageBufferTransferFunction_SMPTE_ST_428_1;
    case T::pq: return platform::kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ;
    case T::hlg: return platform::kCVImageBufferTransferFunction_ITU_R_2100_HLG;
  }
  return platform::kCVImageBufferTransferFunction_ITU_R_709_2;
}

std::string_view yCbCrMatrixProperty(core::VTMatrixCoefficients matrix) {
  using M = core::VTMatrixCoefficients;
  switch (matrix) {
    case M::bt709: return platform::kCVImageBufferYCbCrMatrix_ITU_R_709_2;
    case M::bt2020nc: return platform::kCVImageBufferYCbCrMatrix_ITU_R_2020;
    case M::bt601: return platform::kCVImageBufferYCbCrMatrix_ITU_R_601_4;
  }
  return platform::kCVImageBufferYCbCrMatrix_ITU_R_709_2;
}

// Tags the session with primaries, transfer function and matrix for every configuration, then adds
// HDR metadata for HDR HEVC alone.
Result applyColorProperties(const VideoEncoderConfig& config, VideoCompressionSession& session) {
  if (auto result = set(session, kVTCompressionPropertyKey_ColorPrimaries,
                        std::string(colorPrimariesProperty(config.colorPrimaries)));
      !result) {
    return result;
  }
  if (auto result = set(session, kVTCompressionPropertyKey_TransferFunction,
                        std::string(transferFunctionProperty(config.transferFunction)));
      !result) {
    return result;
  }
  if (auto result = set(session, kVTCompressionPropertyKey_YCbCrMatrix,
                        std::string(yCbCrMatrixProperty(config.matrixCoefficients)));
      !result) {
    return result;
  }
  const bool hdr = config.colorContract().isHDR();
  // No format description is passed, so at this stage the payloads can come only from the
  // configuration's own metadata.
  const auto payloads = hdrSEIPayloads(nullptr, config);
  if (hdr && config.codec == VideoCodec::hevc) {
    if (auto result = set(session, kVTCompressionPropertyKey_HDRMetadataInsertionMode,
                          std::string(kVTHDRMetadataInsertionMode_Auto));
        !result) {
      return result;
    }
    // Each payload is optional and written separately; a configuration without HDR metadata still
    // gets the insertion mode above.
    if (payloads.contentLightLevel) {
      if (auto result = set(session, kVTCompressionPropertyKey_ContentLightLevelInfo, *payloads.contentLightLevel);
          !result) {
        return result;
      }
    }
    if (payloads.masteringDisplay) {
      if (auto result = set(session, kVTCompressionPropertyKey_MasteringDisplayColorVolume, *payloads.masteringDisplay);
          !result) {
        return result;
      }
    }
  }
  propertyLog()->info("VT color: primaries={} tf={} matrix={} range={} hdr={} seiMetadata={}",
                      platform::toWire(config.colorPrimaries), platform::toWire(config.transferFunction),
                      platform::toWire(config.matrixCoefficients), platform::toWire(config.signalRange), hdr,
                      payloads.masteringDisplay.has_value() || payloads.contentLightLevel.has_value());
  return {};
}

// Chooses each payload on its own: the description's bytes if they parse, otherwise bytes built
// from the configuration if those parse, otherwise none. Mastering data from the stream can
// therefore be paired with light levels from the configuration. Anything but PQ HEVC returns both
// empty.
HDRSEIPayloads hdrSEIPayloads(const platform::VideoFormatDescription* formatDescription,
                              const VideoEncoderConfig& config) {
  HDRSEIPayloads payloads;
  if (!isPQHEVC(config)) return payloads;
  // Parsing serves only as a check; the bytes themselves are passed on unchanged.
  auto accepted = [](const std::optional<std::vector<std::uint8_t>>& bytes, auto parse) {
    return bytes && parse(std::span<const std::uint8_t>(*bytes)).has_value();
  };
  const auto parseMastering = [](std::span<const std::uint8_t> b) { return color::MasteringDisplayInfo::fromData(b); };
  const auto parseLightLevel = [](std::span<const std::uint8_t> b) {
    return color::ContentLightLevelInfo::fromData(b);
  };

  auto mastering = extensionBytes(formatDescription, kCMFormatDescriptionExtension_MasteringDisplayColorVolume);
  if (accepted(mastering, parseMastering)) {
    payloads.masteringDisplay = std::move(mastering);
  } else if (config.hdrMetadata) {
    const auto bytes = masteringDisplayPayload(*config.hdrMetadata);
    std::optional<std::vector<std::uint8_t>> fromConfig(std::in_place, bytes.begin(), bytes.end());
    if (accepted(fromConfig, parseMastering)) payloads.masteringDisplay = std::move(fromConfig);
  }

  auto lightLevel = extensionBytes(formatDescription, kCMFormatDescriptionExtension_ContentLightLevelInfo);
  if (accepted(lightLevel, parseLightLevel)) {
    payloads.contentLightLevel = std::move(lightLevel);
  } else if (config.hdrMetadata) {
    // Four bytes: maximum content light level, then maximum frame average. Levels of 1000 and 400
    // become 03 E8 01 90.
    std::optional<std::vector<std::uint8_t>> fromConfig(std::in_place, 4, std::uint8_t{0});
    putU16(fromConfig->data(), config.hdrMetadata->maxContentLightLevel);
    putU16(fromConfig->data() + 2, config.hdrMetadata->maxFrameAverageLightLevel);
    if (accepted(fromConfig, parseLightLevel)) payloads.contentLightLevel = std::move(fromConfig);
  }
  return payloads;
}

// Lays out the fixed 24-byte mastering display block, big-endian throughout: eight 16-bit
// coordinates fill bytes 0 to 15, then come two 32-bit luminances.
std::array<std::uint8_t, 24> masteringDisplayPayload(const core::EncoderHDRMetadata& metadata) {
  std::array<std::uint8_t, 24> bytes{};
  // The order is part of the format: green, blue, red, then white point, each as x then y. Red x
  // is the fifth entry and lands at byte 8.
  const std::uint16_t coordinates[] = {metadata.greenPrimaryX, metadata.greenPrimaryY, metadata.bluePrimaryX,
                                       metadata.bluePrimaryY,  metadata.redPrimaryX,   metadata.redPrimaryY,
                                       metadata.whitePointX,   metadata.whitePointY};
  for (std::size_t i = 0; i < 8; ++i) putU16(bytes.data() + 2 * i, coordinates[i]);
  putU32(bytes.data() + 16, metadata.maxMasteringLuminanceUnits());
  putU32(bytes.data() + 20, metadata.minMasteringLuminance);
  return bytes;
}

}  // namespace qel::codecs::VTPropertySet
