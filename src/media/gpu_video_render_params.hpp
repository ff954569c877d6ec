// What the video renderer's shaders receive: the conversion parameter block
// (C++ mirror of ConvertParams in resources/shaders/media/video_render.glsl)
// and the small pure rules that fill it and place the picture: YCbCr matrix
// codes, chroma siting offsets, alpha mode, fitting and the viewport inset.
// Also the pixel-format classes and the transfer-name rule the renderer
// shares with its callers.
//
// Thread note: pure functions, safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "color/color_configuration.hpp"
#include "platform/gpu/glsl_layout.hpp"
#include "platform/media/four_char_code.hpp"
#include "platform/media/presentation_layer.hpp"

namespace qel::platform {
class PixelBuffer;
}

namespace qel::media {

// The std140 uniform block every conversion shader reads (112 bytes).
struct ConvertParamsStruct {
  std::uint32_t transferFunction = 2;  // presentation transfer code, 0 to 7
  std::uint32_t matrix = 0;            // 0 BT.709, 1 BT.2020, 2 BT.601
  std::uint32_t range = 0;             // 1 full, 0 video
  std::uint32_t width = 0;             // luma size
  std::uint32_t height = 0;
  std::uint32_t isHDROutput = 0;
  std::uint32_t sourceBitDepth = 8;
  float sourcePeakNits = 1000.0f;
  platform::gpu::GlslMat3Std140 gamut;  // three columns of four floats
  platform::gpu::GlslVec4 sourceLuma;   // Kr, Kg, Kb; w unused
  platform::gpu::GlslVec2 chromaOffset;
  std::array<float, 2> padding{};  // the block rounds up to 16 bytes

  friend bool operator==(const ConvertParamsStruct&, const ConvertParamsStruct&) = default;
};
static_assert(offsetof(ConvertParamsStruct, transferFunction) == 0);
static_assert(offsetof(ConvertParamsStruct, matrix) == 4);
static_assert(offsetof(ConvertParamsStruct, range) == 8);
static_assert(offsetof(ConvertParamsStruct, width) == 12);
static_assert(offsetof(ConvertParamsStruct, height) == 16);
static_assert(offsetof(ConvertParamsStruct, isHDROutput) == 20);
static_assert(offsetof(ConvertParamsStruct, sourceBitDepth) == 24);
static_assert(offsetof(ConvertParamsStruct, sourcePeakNits) == 28);
static_assert(offsetof(ConvertParamsStruct, gamut) == 32);
static_assert(offsetof(ConvertParamsStruct, sourceLuma) == 80);
static_assert(offsetof(ConvertParamsStruct, chromaOffset) == 96);
static_assert(sizeof(ConvertParamsStruct) == 112);

// Which shader path drew a frame.
struct ShaderPath {
  enum class Kind : std::uint8_t { fusedYUV, convertedYUV, rgb, coreImage };
  Kind kind = Kind::rgb;
  std::uint32_t transferID = 0;  // fusedYUV only: the code the shader received

  static constexpr ShaderPath fused(std::uint32_t transferID) { return {Kind::fusedYUV, transferID}; }
  static constexpr ShaderPath converted() { return {Kind::convertedYUV, 0}; }
  static constexpr ShaderPath rgbSource() { return {Kind::rgb, 0}; }
  static constexpr ShaderPath imagePath() { return {Kind::coreImage, 0}; }
  friend bool operator==(const ShaderPath&, const ShaderPath&) = default;
};

enum class DownscaleFilter : std::uint8_t { bilinear = 0, area = 1 };

enum class HDRPreviewMode : std::uint8_t { auto_, forceHDR, forceSDR };
std::string_view rawValue(HDRPreviewMode mode);
std::optional<HDRPreviewMode> hdrPreviewModeFromRaw(std::string_view raw);
inline constexpr std::array<HDRPreviewMode, 3> kAllHDRPreviewModes{HDRPreviewMode::auto_, HDRPreviewMode::forceHDR,
                                                                   HDRPreviewMode::forceSDR};

namespace GpuVideoRenderParams {

// The YCbCr matrix code of the buffer's matrix attachment (0 when absent or
// unknown; both BT.2020 forms give 1).
std::uint32_t matrixCode(const platform::PixelBuffer& buffer);
// The chroma siting offset in chroma texels for a format and a chroma
// location attachment value.
platform::gpu::GlslVec2 chromaOffset(platform::FourCharCode pixelFormat,
                                     std::optional<std::string_view> chromaLocation);
// Straight alpha unless the buffer says premultiplied (and not opaque).
bool isPremultipliedAlpha(const platform::PixelBuffer& buffer);

// The quad's scale in clip space for a source fitted, aspect kept, into
// the target.
std::array<float, 2> fitScale(double targetWidth, double targetHeight, double sourceWidth, double sourceHeight);

struct Viewport {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Viewport&, const Viewport&) = default;
};
// The inset viewport on a half-float target, or none (the whole target).
std::optional<Viewport> insetViewport(platform::PresentationPixelFormat format, double width, double height,
                                      double inset);

// The twelve bi-planar Y'CbCr formats.
bool isBiPlanarYCbCr(platform::FourCharCode pixelFormat);
// Transfer of a stream's transfer name (first matching text wins).
color::TransferFunction transferFunctionNamed(std::optional<std::string_view> name);
// 10 or 8 for the Y'CbCr formats, none otherwise.
std::optional<int> yCbCrBitDepth(platform::FourCharCode pixelFormat);

}  // namespace GpuVideoRenderParams
}  // namespace qel::media
