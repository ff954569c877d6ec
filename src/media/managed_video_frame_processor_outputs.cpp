// The entry points of ManagedVideoFrameProcessor for encoders, outputs and
// graded playback: each picks the cheap path (format conversion and
// scaling through the frame-conversion service) or the managed conversion,
// fills the settings it builds itself and tags its result.
#include <algorithm>
#include <climits>

#include "color/gpu/bt2390_tone_map.hpp"
#include "color/core_video_color_metadata.hpp"
#include "color/video_color_signal.hpp"
#include "media/managed_video_frame_processor.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::media {

namespace p = platform;
namespace gpu = platform::gpu;
using Error = ManagedVideoProcessingError;
using p::fourCC;

namespace {

constexpr float kOutputSDRWhiteNits = 203.0f;
constexpr float kOutputHLGPeakNits = 1000.0f;

std::unexpected<Error> outputsFailed(std::string detail) {
  return std::unexpected(Error::processingFailed(std::move(detail)));
}

std::unexpected<Error> unavailable() { return outputsFailed("Metal colour conversion is unavailable"); }

p::FourCharCode targetFormat(const core::VideoEncoderConfig& config) {
  const bool full = config.signalRange == core::SignalRange::full;
  const bool ten = config.bitDepth == core::BitDepth::bit10;
  switch (config.chromaSubsampling) {
    case core::ChromaSubsampling::yuv422:
      return ten ? (full ? fourCC("xf22") : fourCC("x422")) : (full ? fourCC("422f") : fourCC("422v"));
    case core::ChromaSubsampling::yuv444:
      return ten ? (full ? fourCC("xf44") : fourCC("x444")) : (full ? fourCC("444f") : fourCC("444v"));
    case core::ChromaSubsampling::yuv420: break;
  }
  return ten ? (full ? fourCC("xf20") : fourCC("x420")) : (full ? fourCC("420f") : fourCC("420v"));
}

std::pair<int, int> chromaFactors(core::ChromaSubsampling chroma) {
  switch (chroma) {
    case core::ChromaSubsampling::yuv422: return {2, 1};
    case core::ChromaSubsampling::yuv444: return {1, 1};
    case core::ChromaSubsampling::yuv420: break;
  }
  return {2, 2};
}

int dimension(std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, 0, INT_MAX)); }

core::SignalRange rangeOf(bool full) { return full ? core::SignalRange::full : core::SignalRange::video; }

// The settings of the output paths: no CDL, grades into the stream, 203
// and 1000 nits.
color::VideoProcessingSettings outputRecipe(std::optional<core::VideoColorContract> sourceOverride,
                                            std::optional<core::SignalRange> range, std::optional<color::CubeLUT> lut,
                                            color::HDRToSDRPolicy hdrToSDR) {
  color::VideoProcessingSettings settings;
  settings.sourceOverride = sourceOverride;
  settings.inputRangeOverride = range;
  settings.lut = std::move(lut);
  settings.gradingScope = color::VideoGradingScope::streamAndPreview;
  settings.hdrToSDR = hdrToSDR;
  settings.sdrReferenceWhiteNits = kOutputSDRWhiteNits;
  settings.hlgDisplayPeakNits = kOutputHLGPeakNits;
  return settings;
}

// Keeps the HDR metadata attachments that still parse when the picture's
// transfer and source are unchanged; else removes both.
void tagResult(p::PixelBuffer& result, const core::VideoColorContract& target, bool keepHDRMetadata) {
  color::VideoColorSignal::attach(target, result);
  if (keepHDRMetadata) {
    if (!color::MasteringDisplayInfo::fromPixelBuffer(result)) {
      result.attachments().remove(p::kCVImageBufferMasteringDisplayColorVolumeKey);
    }
    if (!color::ContentLightLevelInfo::fromPixelBuffer(result)) {
      result.attachments().remove(p::kCVImageBufferContentLightLevelInfoKey);
    }
  } else {
    color::removeHDRAttachments(result);
  }
}

bool isEightBitOutputFormat(p::FourCharCode code) {
  return code == fourCC("2vuy") || code == fourCC("420f") || code == fourCC("420v") || code == fourCC("422f") ||
         code == fourCC("422v");
}

bool isTenBitOutputFormat(p::FourCharCode code) {
  return code == fourCC("x420") || code == fourCC("x422") || code == fourCC("x444") || code == fourCC("xf20") ||
         code == fourCC("xf22") || code == fourCC("xf44");
}

core::VideoColorContract detectedColour(const p::PixelBuffer& buffer, const color::VideoColorDetection& detection) {
  return color::VideoColorSignal::effectiveContract(buffer, std::nullopt, detection);
}

}  // namespace

// ---- processFrame for encoders ----

ManagedVideoFrameProcessor::Result<PixelBufferRef> ManagedVideoFrameProcessor::processFrame(
    const PixelBufferRef& buffer, const core::VideoEncoderConfig& config,
    const color::VideoProcessingSettings& settings) {
  auto source = resolveSourceColor(*buffer, settings);
  if (!source) return std::unexpected(source.error());
  if (auto valid = validate(settings); !valid) return std::unexpected(valid.error());

  const bool streamGrade = settings.gradingScope == color::VideoGradingScope::streamAndPreview &&
                           (settings.lut || (settings.cdl && !settings.cdl->isIdentity()));
  const core::VideoColorContract target{config.colorPrimaries, config.transferFunction, config.matrixCoefficients,
                                        config.signalRange};
  const p::FourCharCode format = targetFormat(config);
  const int width = dimension(config.width), height = dimension(config.height);
  const p::FourCharCode sourceFormat = buffer->pixelFormat();
  const bool keepHDRMetadata = target.isHDR() && target.transfer == source->transfer && !settings.sourceOverride;

  if (!streamGrade && target.primaries == source->primaries && target.transfer == source->transfer) {
    if (color::isRGBPixelFormat(sourceFormat)) {
      auto converted = pixels_->convertRGB(buffer, format, target.matrix, width, height);
      if (!converted) return outputsFailed("RGB sample conversion");
      tagResult(*converted, target, keepHDRMetadata);
      return converted;
    }
    bool cheap = source->matrix == target.matrix;
    PixelBufferRef sized = buffer;
    if (cheap && (buffer->width() != width || buffer->height() != height)) {
      if (rangeOf(color::isFullRangePixelFormat(sourceFormat)) != source->range) {
        cheap = false;
      } else {
        auto unpacked = unpackPackedYUV(buffer, source->range == core::SignalRange::full);
        if (!unpacked) return std::unexpected(unpacked.error());
        sized = pixels_->encodeConversion(*unpacked, width, height, format);
        if (!sized) return outputsFailed("YUV scale");
      }
    }
    if (cheap) {
      auto converted = pixels_->convert(sized, format, source->range);
      if (!converted) return outputsFailed("YUV sample conversion");
      if (converted == buffer) {
        // The caller's buffer is never handed back as the result.
        converted = pixels_->makeOwnedCopy(buffer);
        if (!converted) return outputsFailed("owned pixel copy");
      }
      tagResult(*converted, target, keepHDRMetadata);
      return converted;
    }
  }

  const auto [factorX, factorY] = chromaFactors(config.chromaSubsampling);
  auto frames = renderManaged(buffer, *source, target, settings, streamGrade, width, height, factorX, factorY);
  if (!frames) return std::unexpected(frames.error());
  auto frame = frames->frame->pixels();
  if (!frame) return outputsFailed(frame.error().message());
  PixelBufferRef chroma;
  if (frames->chroma) {
    auto read = frames->chroma->pixels();
    if (!read) return outputsFailed(read.error().message());
    chroma = *read;
  }
  auto quantised = pixels_->convertRGB(*frame, format, target.matrix, width, height, chroma);
  if (!quantised) return outputsFailed("target YUV quantization");
  color::VideoColorSignal::attach(target, *quantised);
  return quantised;
}

ManagedVideoFrameProcessor::Result<PixelBufferRef> ManagedVideoFrameProcessor::processFrame(
    const PixelBufferRef& buffer, const core::VideoEncoderConfig& config, std::optional<core::SignalRange> range,
    std::optional<core::VideoColorContract> sourceOverride) {
  auto processor = shared();
  if (!processor) return unavailable();
  const auto settings = outputRecipe(sourceOverride, range, std::nullopt,
                                     color::HDRToSDRPolicy::bt2390(sourcePeakNits(*buffer, std::nullopt)));
  return processor->processFrame(buffer, config, settings);
}

// ---- Professional outputs ----

ManagedVideoFrameProcessor::Result<std::pair<PixelBufferRef, core::VideoColorContract>>
ManagedVideoFrameProcessor::prepareForOutput(const PixelBufferRef& buffer, const core::VideoColorContract& target,
                                             std::optional<core::SignalRange> range,
                                             std::optional<core::VideoColorContract> sourceOverride,
                                             std::optional<core::BitDepth> bitDepth) {
  const auto detection = color::VideoColorDetection::fromPixelBuffer(*buffer);
  core::VideoColorContract effective = target;
  if (target.isHDR()) {
    effective = {core::VTColorPrimaries::bt2020, target.transfer, core::VTMatrixCoefficients::bt2020nc,
                 core::SignalRange::video};
  }
  const p::FourCharCode format = buffer->pixelFormat();
  const bool eightBit = isEightBitOutputFormat(format), tenBit = isTenBitOutputFormat(format);
  if (buffer->width() % 2 != 0)
    return std::unexpected(Error::invalidSettings("4:2:2 output requires an even frame width"));

  const auto sourceRange = rangeOf(color::isFullRangeSignal(format, range));
  core::BitDepth depth = core::BitDepth::bit8;
  if (effective.isHDR()) {
    depth = core::BitDepth::bit10;
  } else if (bitDepth) {
    depth = *bitDepth;
  } else {
    depth = tenBit ? core::BitDepth::bit10 : core::BitDepth::bit8;
  }

  core::VideoColorContract readAtRange = sourceOverride.value_or(detection.contract);
  readAtRange.range = sourceRange;
  const bool bufferDepthMatches =
      (depth == core::BitDepth::bit10 && tenBit) || (depth == core::BitDepth::bit8 && eightBit);
  if (detection.contract == effective && readAtRange == effective && !detection.hasAssumptions() &&
      !buffer->attachments().contains(color::VideoColorSignal::issueAttachmentKey) && (eightBit || tenBit) &&
      bufferDepthMatches) {
    return std::pair{buffer, effective};
  }

  auto processor = shared();
  if (!processor) return unavailable();
  core::VideoEncoderConfig config;
  config.width = buffer->width();
  config.height = buffer->height();
  config.bitDepth = depth;
  config.chromaSubsampling = core::ChromaSubsampling::yuv422;
  config.signalRange = effective.range;
  config.colorPrimaries = effective.primaries;
  config.transferFunction = effective.transfer;
  config.matrixCoefficients = effective.matrix;
  const auto settings = outputRecipe(sourceOverride, sourceRange, std::nullopt,
                                     color::HDRToSDRPolicy::bt2390(sourcePeakNits(*buffer, std::nullopt)));
  auto processed = processor->processFrame(buffer, config, settings);
  if (!processed) return std::unexpected(processed.error());
  return std::pair{*processed, effective};
}

// ---- Graded playback ----

ManagedVideoFrameProcessor::Result<std::shared_ptr<gpu::GpuRenderedPicture>>
ManagedVideoFrameProcessor::gradedPlaybackFrame(const PixelBufferRef& buffer, const color::CubeLUT& lut,
                                                std::optional<core::SignalRange> levels,
                                                std::optional<std::uint32_t> fallbackPeak,
                                                const std::shared_ptr<gpu::GpuCommandBuffer>& commandBuffer) {
  const auto detection = color::VideoColorDetection::fromPixelBuffer(*buffer);
  core::VideoColorContract detected = detectedColour(*buffer, detection);
  if (!(detected.isHDR() && detection.hasAssumptions())) {
    auto resolved = resolveSourceColor(*buffer, color::VideoProcessingSettings{});
    if (!resolved) return std::unexpected(resolved.error());
  }
  detected.range = rangeOf(color::isFullRangeSignal(buffer->pixelFormat(), levels));

  float peak = color::defaultHDRToSDRSourcePeakNits;
  if (detected.transfer == core::VTTransferFunction::pq) {
    std::optional<std::uint32_t> code = fallbackPeak;
    if (auto mastering = color::MasteringDisplayInfo::fromPixelBuffer(*buffer)) code = mastering->maxLuminance;
    peak = color::BT2390ToneMap::sourcePeakNits(code);
  }
  const auto settings = outputRecipe(std::nullopt, std::nullopt, lut, color::HDRToSDRPolicy::bt2390(peak));
  if (auto valid = validate(settings); !valid) return std::unexpected(valid.error());

  const core::VideoColorContract target{core::VTColorPrimaries::bt709, core::VTTransferFunction::bt709,
                                        core::VTMatrixCoefficients::bt709, core::SignalRange::full};
  auto frames =
      renderManaged(buffer, detected, target, settings, true, buffer->width(), buffer->height(), 1, 1, commandBuffer);
  if (!frames) return std::unexpected(frames.error());
  return frames->frame;
}

ManagedVideoFrameProcessor::Result<std::shared_ptr<gpu::GpuRenderedPicture>> ManagedVideoFrameProcessor::processFrame(
    const PixelBufferRef& buffer, const core::VideoColorContract& target,
    const color::VideoProcessingSettings& settings) {
  auto source = resolveSourceColor(*buffer, settings);
  if (!source) return std::unexpected(source.error());
  if (auto valid = validate(settings); !valid) return std::unexpected(valid.error());
  auto frames = renderManaged(buffer, *source, target, settings, settings.appliesGrade(), buffer->width(),
                              buffer->height(), 1, 1);
  if (!frames) return std::unexpected(frames.error());
  return frames->frame;
}

// ---- Helpers ----

float ManagedVideoFrameProcessor::sourcePeakNits(const p::PixelBuffer& buffer, std::optional<std::uint32_t> fallback) {
  if (!color::CoreVideoColorMetadata::isPQ(buffer)) return color::defaultHDRToSDRSourcePeakNits;
  std::optional<std::uint32_t> code = fallback;
  if (auto mastering = color::MasteringDisplayInfo::fromPixelBuffer(buffer)) code = mastering->maxLuminance;
  return color::BT2390ToneMap::sourcePeakNits(code);
}

PixelBufferRef ManagedVideoFrameProcessor::conformRange(const PixelBufferRef& buffer,
                                                        std::optional<core::SignalRange> range) {
  if (!range) return buffer;
  auto layout = codecs::GpuFrameProcessor::yuvLayout(buffer->pixelFormat());
  if (!layout) return buffer;
  const bool full = *range == core::SignalRange::full;
  if (layout->fullRange == full) return buffer;
  layout->fullRange = full;
  const auto code = codecs::GpuFrameProcessor::biPlanarCode(*layout);
  if (!code) return buffer;
  auto copied = codecs::GpuFrameProcessor::shared().convert(buffer, *code, range);
  return copied ? copied : buffer;
}

core::VideoEncoderConfig ManagedVideoFrameProcessor::hdrNormalizationConfig(const core::VideoColorContract& contract,
                                                                            p::FourCharCode pixelFormat, int width,
                                                                            int height) {
  core::VideoEncoderConfig config;
  config.width = width;
  config.height = height;
  config.bitDepth = core::BitDepth::bit10;
  config.chromaSubsampling = core::ChromaSubsampling::yuv420;
  if (auto layout = codecs::GpuFrameProcessor::yuvLayout(pixelFormat)) {
    if (layout->horizontal == 1) {
      config.chromaSubsampling = core::ChromaSubsampling::yuv444;
    } else if (layout->vertical == 1) {
      config.chromaSubsampling = core::ChromaSubsampling::yuv422;
    }
  }
  config.signalRange = contract.range;
  config.colorPrimaries = core::VTColorPrimaries::bt2020;
  config.matrixCoefficients = core::VTMatrixCoefficients::bt2020nc;
  config.transferFunction = contract.transfer;
  return config;
}

PixelBufferRef ManagedVideoFrameProcessor::normalizeHDRFrame(
    const PixelBufferRef& buffer, const std::optional<color::ColorConfiguration>& configuration,
    std::optional<core::SignalRange> range) {
  PixelBufferRef conformed = conformRange(buffer, range);
  if (configuration) {
    configuration->attachColorTags(*conformed);
    configuration->attachHDRMetadata(*conformed);
  }
  const auto detection = color::VideoColorDetection::fromPixelBuffer(*conformed);
  const core::VideoColorContract detected = detectedColour(*conformed, detection);
  if (!detected.isHDR()) return conformed;
  auto& attachments = conformed->attachments();
  if (detected.primaries == core::VTColorPrimaries::bt2020 && detected.matrix == core::VTMatrixCoefficients::bt2020nc) {
    if (detection.assumedPrimaries) {
      attachments.set(p::kCVImageBufferColorPrimariesKey, std::string(color::cvColorPrimaries(detected.primaries)));
    }
    if (detection.assumedTransfer) {
      attachments.set(p::kCVImageBufferTransferFunctionKey, std::string(color::cvTransferFunction(detected.transfer)));
    }
    return conformed;
  }
  auto processor = shared();
  if (!processor) return conformed;
  color::VideoProcessingSettings settings =
      outputRecipe(detected != detection.contract ? std::optional(detected) : std::nullopt, std::nullopt, std::nullopt,
                   color::HDRToSDRPolicy::reject());
  auto result = processor->processFrame(
      conformed, hdrNormalizationConfig(detected, conformed->pixelFormat(), conformed->width(), conformed->height()),
      settings);
  if (!result) return conformed;
  for (auto key : {p::kCVImageBufferMasteringDisplayColorVolumeKey, p::kCVImageBufferContentLightLevelInfoKey}) {
    if (auto value = attachments.get(key))
      (*result)->attachments().set(key, value->value, p::AttachmentMode::shouldPropagate);
  }
  return *result;
}

}  // namespace qel::media
