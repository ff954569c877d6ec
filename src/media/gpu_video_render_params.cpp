#include "media/gpu_video_render_params.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::media {

namespace p = platform;

std::string_view rawValue(HDRPreviewMode mode) {
  switch (mode) {
    case HDRPreviewMode::forceHDR: return "HDR";
    case HDRPreviewMode::forceSDR: return "SDR";
    case HDRPreviewMode::auto_: break;
  }
  return "Auto";
}

std::optional<HDRPreviewMode> hdrPreviewModeFromRaw(std::string_view raw) {
  for (HDRPreviewMode mode : kAllHDRPreviewModes) {
    if (rawValue(mode) == raw) return mode;
  }
  return std::nullopt;
}

namespace GpuVideoRenderParams {

std::uint32_t matrixCode(const p::PixelBuffer& buffer) {
  const auto matrix = buffer.attachments().text(p::kCVImageBufferYCbCrMatrixKey);
  if (!matrix) return 0;
  if (*matrix == p::kCVImageBufferYCbCrMatrix_ITU_R_2020 || *matrix == "ITU_R_2020_constant") return 1;
  if (*matrix == p::kCVImageBufferYCbCrMatrix_ITU_R_601_4) return 2;
  return 0;
}

p::gpu::GlslVec2 chromaOffset(p::FourCharCode f, std::optional<std::string_view> location) {
  using namespace p;
  const bool is420 = f == fourCC("420f") || f == fourCC("420v") || f == fourCC("x420") || f == fourCC("xf20");
  const bool is422 = f == fourCC("2vuy") || f == fourCC("422f") || f == fourCC("422v") || f == fourCC("v210") ||
                     f == fourCC("x422") || f == fourCC("xf22") || f == fourCC("yuvf");
  if (!is420 && !is422) return {0, 0};
  // Horizontal: left-sited chroma sits a quarter chroma texel left of the
  // texel centre; vertical only matters for 4:2:0.
  float x = 0.25f;
  float y = 0.0f;
  if (location == kCVImageBufferChromaLocation_Center) {
    x = 0;
  } else if (location == kCVImageBufferChromaLocation_TopLeft) {
    y = 0.25f;
  } else if (location == kCVImageBufferChromaLocation_Top) {
    x = 0;
    y = 0.25f;
  } else if (location == kCVImageBufferChromaLocation_BottomLeft) {
    y = -0.25f;
  } else if (location == kCVImageBufferChromaLocation_Bottom) {
    x = 0;
    y = -0.25f;
  }
  return {x, is420 ? y : 0.0f};
}

bool isPremultipliedAlpha(const p::PixelBuffer& buffer) {
  if (buffer.attachments().boolean(p::kCVImageBufferAlphaChannelIsOpaque).value_or(false)) return false;
  return buffer.attachments().textEquals(p::kCVImageBufferAlphaChannelModeKey,
                                         p::kCVImageBufferAlphaChannelMode_PremultipliedAlpha);
}

std::array<float, 2> fitScale(double targetWidth, double targetHeight, double sourceWidth, double sourceHeight) {
  if (targetWidth <= 0 || targetHeight <= 0 || sourceWidth <= 0 || sourceHeight <= 0) return {1.0f, 1.0f};
  const double s = std::min(targetHeight / sourceHeight, targetWidth / sourceWidth);
  return {static_cast<float>(s * sourceWidth / targetWidth), static_cast<float>(s * sourceHeight / targetHeight)};
}

std::optional<Viewport> insetViewport(p::PresentationPixelFormat format, double width, double height, double inset) {
  if (format != p::PresentationPixelFormat::rgba16Float || inset <= 0) return std::nullopt;
  const double w = width - 2 * inset;
  const double h = height - 2 * inset;
  if (w <= 0 || h <= 0) return std::nullopt;
  return Viewport{inset, inset, w, h};
}

bool isBiPlanarYCbCr(p::FourCharCode f) {
  using p::fourCC;
  static constexpr std::array kFormats{fourCC("420f"), fourCC("420v"), fourCC("422f"), fourCC("422v"),
                                       fourCC("444f"), fourCC("444v"), fourCC("x420"), fourCC("x422"),
                                       fourCC("x444"), fourCC("xf20"), fourCC("xf22"), fourCC("xf44")};
  return std::ranges::find(kFormats, f) != kFormats.end();
}

std::optional<int> yCbCrBitDepth(p::FourCharCode f) {
  using p::fourCC;
  static constexpr std::array kTen{fourCC("v210"), fourCC("x420"), fourCC("x422"), fourCC("x444"),
                                   fourCC("xf20"), fourCC("xf22"), fourCC("xf44")};
  static constexpr std::array kEight{fourCC("2vuy"), fourCC("yuvf"), fourCC("y420"), fourCC("420f"), fourCC("420v"),
                                     fourCC("422f"), fourCC("422v"), fourCC("444f"), fourCC("444v")};
  if (std::ranges::find(kTen, f) != kTen.end()) return 10;
  if (std::ranges::find(kEight, f) != kEight.end()) return 8;
  return std::nullopt;
}

color::TransferFunction transferFunctionNamed(std::optional<std::string_view> name) {
  using color::TransferFunction;
  if (!name) return TransferFunction::srgb;
  std::string lower{*name};
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto containsAny = [&lower](std::initializer_list<std::string_view> texts) {
    return std::ranges::any_of(texts, [&lower](std::string_view t) { return lower.find(t) != std::string::npos; });
  };
  if (containsAny({"pq", "st2084", "st-2084", "2084"})) return TransferFunction::pq;
  if (containsAny({"hlg", "arib-std-b67"})) return TransferFunction::hlg;
  if (containsAny({"gamma26", "gamma-2.6", "gamma2.6", "st428", "st-428", "smpte-st-428"})) {
    return TransferFunction::gamma26;
  }
  if (containsAny({"gamma24", "gamma-2.4", "bt709", "rec709"})) return TransferFunction::gamma24;
  return TransferFunction::srgb;
}

}  // namespace GpuVideoRenderParams
}  // namespace qel::media
