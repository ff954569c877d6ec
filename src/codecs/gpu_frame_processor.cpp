/*
 * Converts, scales and copies video pixel buffers between bi-planar Y'CbCr, packed Y'CbCr and RGB
 * formats, using either the OpenGL kernels or the reference kernels on the CPU. The convert and
 * convertRGB calls check format, size and interlacing, bundle the job in an Encoding and pass it
 * to encodeConversionOf, which loads the source, runs a kernel or the fast path and fills a pooled
 * buffer. Scaling has its own plane-by-plane route, and encodeConversion chains the two. A request
 * that cannot be met yields a null buffer with no reason given, while creation reports a typed
 * error. Outputs first take over the source's attachments and are then corrected where the chroma
 * position or matrix has changed, so that order must hold.
 */
#include "codecs/gpu_frame_processor.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "codecs/frame_conversion_fast_path.hpp"
#include "codecs/gl_frame_kernels.hpp"
#include "platform/gpu/half_float.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::codecs {

namespace p = platform;
using p::fourCC;

// The first three kinds have fixed texts, of which only the shader one uses the detail. A gpu
// error already carries its full message in the detail, so it leaves the switch and returns that
// unchanged.
std::string GpuProcessorError::description() const {
  switch (kind) {
    case GpuProcessorErrorKind::shaderNotFound: return "Shader '" + detail + "' not found";
    case GpuProcessorErrorKind::failedToCreateCommandQueue: return "Failed to create Metal command queue";
    case GpuProcessorErrorKind::failedToCreateTextureCache: return "Failed to create Metal texture cache";
    case GpuProcessorErrorKind::gpu: break;
  }
  return detail;
}

namespace {

// Sizes and row strides are handed to the kernels as 32-bit unsigned numbers, so anything larger
// is rejected before the cast could cut it short.
constexpr std::int64_t kMaximumDimension = std::numeric_limits<std::uint32_t>::max();

struct LayoutEntry {
  p::FourCharCode code;
  YuvLayout layout;
};
// Each layout reads bit depth, full range, horizontal step, vertical step, where a step is the
// number of luma samples per chroma sample. The twelve rows cover every mix of two depths, two
// ranges and the three subsamplings, each exactly once. The lookup therefore works in both
// directions, and scale relies on that when it dereferences biPlanarCode without a check.
constexpr LayoutEntry kLayouts[] = {
    {fourCC("420v"), {8, false, 2, 2}},  {fourCC("420f"), {8, true, 2, 2}},   {fourCC("422v"), {8, false, 2, 1}},
    {fourCC("422f"), {8, true, 2, 1}},   {fourCC("444v"), {8, false, 1, 1}},  {fourCC("444f"), {8, true, 1, 1}},
    {fourCC("x420"), {10, false, 2, 2}}, {fourCC("xf20"), {10, true, 2, 2}},  {fourCC("x422"), {10, false, 2, 1}},
    {fourCC("xf22"), {10, true, 2, 1}},  {fourCC("x444"), {10, false, 1, 1}}, {fourCC("xf44"), {10, true, 1, 1}},
};

bool isRgbCode(p::FourCharCode code) {
  return code == fourCC("BGRA") || code == fourCC("RGhA") || code == fourCC("l10r");
}

// A buffer without the field count attachment counts as progressive.
bool isInterlaced(const p::PixelBuffer& buffer) {
  const auto fields = buffer.attachments().number(p::kCVImageBufferFieldCountKey);
  return fields && *fields > 1;
}

// The number goes into the kernel parameters. BT.709 shares 0 with any value the switch does not
// name, and matrixAttachment falls back the same way, so the pixels and their tag agree.
std::uint32_t matrixNumber(core::VTMatrixCoefficients matrix) {
  switch (matrix) {
    case core::VTMatrixCoefficients::bt601: return 1;
    case core::VTMatrixCoefficients::bt2020nc: return 2;
    case core::VTMatrixCoefficients::bt709: break;
  }
  return 0;
}

std::string_view matrixAttachment(core::VTMatrixCoefficients matrix) {
  switch (matrix) {
    case core::VTMatrixCoefficients::bt601: return p::kCVImageBufferYCbCrMatrix_ITU_R_601_4;
    case core::VTMatrixCoefficients::bt2020nc: return p::kCVImageBufferYCbCrMatrix_ITU_R_2020;
    case core::VTMatrixCoefficients::bt709: break;
  }
  return p::kCVImageBufferYCbCrMatrix_ITU_R_709_2;
}

// ---- Pixel buffers to kernel images and back ----

KernelImage planeImage(const p::PixelBuffer& buffer, std::size_t plane, bool tenBit) {
  // Plane 0 is luma with one value per sample; the other plane is chroma with two interleaved
  // values.
  const int channels = plane == 0 ? 1 : 2;
  const int width = buffer.planeWidth(plane), height = buffer.planeHeight(plane);
  KernelImage image = KernelImage::makeCodes(tenBit ? TexelKind::unorm16 : TexelKind::unorm8, width, height, channels);
  const std::size_t perRow = static_cast<std::size_t>(width) * channels;
  for (int y = 0; y < height; ++y) {
    const auto row = buffer.row(plane, y);
    std::uint16_t* out = &image.codes[static_cast<std::size_t>(y) * perRow];
    for (std::size_t i = 0; i < perRow; ++i) {
      // Ten-bit samples are little-endian 16-bit words and are passed on whole, without shifting
      // down. Code 64 kept in the upper ten bits is the word 4096, and the image holds 4096 as a
      // unorm16 value.
      out[i] = tenBit ? static_cast<std::uint16_t>(row[2 * i] | (row[2 * i + 1] << 8)) : row[i];
    }
  }
  return image;
}

// 'BGRA' as 8-bit codes in R, G, B, A order; 'RGhA' as floats.
KernelImage rgbImage(const p::PixelBuffer& buffer) {
  const int width = buffer.width(), height = buffer.height();
  if (buffer.pixelFormat() == fourCC("RGhA")) {
    KernelImage image = KernelImage::makeFloats(width, height, 4);
    for (int y = 0; y < height; ++y) {
      const auto row = buffer.row(0, y);
      for (std::size_t i = 0; i < static_cast<std::size_t>(width) * 4; ++i) {
        // Each half float is put together from two little-endian bytes before it is widened;
        // values outside 0 to 1 are kept.
        image.floats[static_cast<std::size_t>(y) * width * 4 + i] =
            p::gpu::halfToFloat(static_cast<std::uint16_t>(row[2 * i] | (row[2 * i + 1] << 8)));
      }
    }
    return image;
  }
  KernelImage image = KernelImage::makeCodes(TexelKind::unorm8, width, height, 4);
  for (int y = 0; y < height; ++y) {
    const auto row = buffer.row(0, y);
    std::uint16_t* out = &image.codes[static_cast<std::size_t>(y) * width * 4];
    for (int x = 0; x < width; ++x) {
      // BGRA bytes lie in memory as B, G, R, A, so red comes from byte 2 and blue from byte 0. The
      // swap gives both source formats the same channel order for the kernels, and writePlane
      // undoes it on the way out.
      out[4 * x] = row[4 * x + 2];
      out[4 * x + 1] = row[4 * x + 1];
      out[4 * x + 2] = row[4 * x];
      out[4 * x + 3] = row[4 * x + 3];
    }
  }
  return image;
}

// Stores one code from convertSamples. Ten-bit codes arrive as plain numbers and move to the upper
// ten bits of a little-endian word: 940 becomes 940 << 6 = 60160, or 0xEB00, written as the bytes
// 00 EB. The index counts samples, not bytes.
void storeSample(std::uint8_t* row, std::size_t i, std::uint16_t code, bool tenBit) {
  if (!tenBit) {
    row[i] = static_cast<std::uint8_t>(code);
    return;
  }
  const auto word = static_cast<std::uint16_t>(code << 6);
  row[2 * i] = static_cast<std::uint8_t>(word & 0xFF);
  row[2 * i + 1] = static_cast<std::uint8_t>(word >> 8);
}

// The loops run over the size of the converted planes, not of the target, so the target must be at
// least as large. encodeConversionOf ensures this by using the same output size and layout for
// both.
void writeConverted(const ConvertedPlanes& planes, p::PixelBuffer& target, bool tenBit) {
  for (int y = 0; y < planes.lumaHeight; ++y) {
    auto row = target.row(0, y);
    for (int x = 0; x < planes.lumaWidth; ++x) {
      storeSample(row.data(), static_cast<std::size_t>(x),
                  planes.luma[static_cast<std::size_t>(y) * planes.lumaWidth + x], tenBit);
    }
  }
  // Chroma rows hold two codes per sample, so 960 chroma samples make 1920 codes.
  const std::size_t perRow = static_cast<std::size_t>(planes.chromaWidth) * 2;
  for (int y = 0; y < planes.chromaHeight; ++y) {
    auto row = target.row(1, y);
    for (std::size_t i = 0; i < perRow; ++i) storeSample(row.data(), i, planes.chroma[y * perRow + i], tenBit);
  }
}

// A float image (RGBA per texel) into one plane, stored as the plane's texture would store it.
void writePlane(const KernelImage& image, p::PixelBuffer& target, std::size_t plane) {
  const auto format = target.pixelFormat();
  // The smaller of the two sizes bounds the loops, so a mismatch cannot run past either side. The
  // texel lookup below still steps by the full image width, since that is how the float rows are
  // laid out.
  const int width = std::min(image.width, target.planeWidth(plane));
  const int height = std::min(image.height, target.planeHeight(plane));
  for (int y = 0; y < height; ++y) {
    auto row = target.row(plane, y);
    for (int x = 0; x < width; ++x) {
      const float* texel = &image.floats[(static_cast<std::size_t>(y) * image.width + x) * 4];
      if (format == fourCC("RGhA")) {
        for (int c = 0; c < 4; ++c) {
          const std::uint16_t half = p::gpu::floatToHalf(texel[c]);
          row[8 * x + 2 * c] = static_cast<std::uint8_t>(half & 0xFF);
          row[8 * x + 2 * c + 1] = static_cast<std::uint8_t>(half >> 8);
        }
      } else if (format == fourCC("BGRA")) {
        row[4 * x] = static_cast<std::uint8_t>(storeUnorm(texel[2], TexelKind::unorm8));
        row[4 * x + 1] = static_cast<std::uint8_t>(storeUnorm(texel[1], TexelKind::unorm8));
        row[4 * x + 2] = static_cast<std::uint8_t>(storeUnorm(texel[0], TexelKind::unorm8));
        row[4 * x + 3] = static_cast<std::uint8_t>(storeUnorm(texel[3], TexelKind::unorm8));
      } else {
        // Here the float stands for the whole stored word, matching what planeImage loaded, so a
        // ten-bit target gets the 16-bit value as it is. Shifting it by six as storeSample does
        // would ruin it.
        const bool tenBit = target.formatInfo().bitDepth == 10;
        const int channels = plane == 0 ? 1 : 2;
        for (int c = 0; c < channels; ++c) {
          const std::uint16_t value = storeUnorm(texel[c], tenBit ? TexelKind::unorm16 : TexelKind::unorm8);
          const std::size_t i = static_cast<std::size_t>(x) * channels + c;
          if (tenBit) {
            row[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
            row[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
          } else {
            row[i] = static_cast<std::uint8_t>(value);
          }
        }
      }
    }
  }
}

// Clearing first means the target ends up with nothing but what the source propagates, whatever
// the pooled buffer held. Any attachment a caller wants to set itself must be set after this call,
// or it is lost.
void takeAttachmentsOf(const p::PixelBuffer& source, p::PixelBuffer& target) {
  target.attachments().removeAll();
  source.attachments().propagateTo(target.attachments());
}

void setBothChromaLocations(p::PixelBuffer& buffer, std::string_view value) {
  buffer.attachments().set(p::kCVImageBufferChromaLocationTopFieldKey, std::string(value));
  buffer.attachments().set(p::kCVImageBufferChromaLocationBottomFieldKey, std::string(value));
}

}  // namespace

// ---- Creation ----

std::expected<std::unique_ptr<GpuFrameProcessor>, GpuProcessorError> GpuFrameProcessor::create(Options options) {
  // A null pool manager in the options means the shared one.
  auto pools = options.pools ? options.pools : PixelBufferPoolManager::shared();
  bool rgb10Copy = false;
  if (options.rgb10Copy) {
    rgb10Copy = *options.rgb10Copy;
  } else {
    // The environment is consulted only when the option is unset, and only the exact text "1"
    // switches the copy path on.
    const char* value = std::getenv("QEL_STREAMER_RGB10_COPY");
    rgb10Copy = value != nullptr && std::string_view(value) == "1";
  }
  if (options.backend != Backend::cpu) {
    auto gl = GlFrameKernels::create();
    // An explicit gpu request accepts whatever renderer the context has, even a software one.
    // Otherwise a software renderer is dropped in favour of the CPU kernels below.
    if (gl && (options.backend == Backend::gpu || !(*gl)->isSoftwareRenderer())) {
      return std::unique_ptr<GpuFrameProcessor>(new GpuFrameProcessor(std::move(*gl), true, pools, rgb10Copy));
    }
    // Only an explicit gpu request reports the failure; in the other case control falls through to
    // the CPU kernels. A missing shader file keeps its own kind, so that description can name the
    // file, and other GPU errors are reduced to their message.
    if (!gl && options.backend == Backend::gpu) {
      const auto& error = gl.error();
      if (error.kind == p::gpu::GpuErrorKind::shaderFileNotFound) {
        return std::unexpected(GpuProcessorError{GpuProcessorErrorKind::shaderNotFound, error.detail});
      }
      return std::unexpected(GpuProcessorError{GpuProcessorErrorKind::gpu, error.message()});
    }
  }
  return std::unique_ptr<GpuFrameProcessor>(
      new GpuFrameProcessor(makeReferenceFrameKernels(), false, pools, rgb10Copy));
}

// The processor is built on the first call, and the language makes other threads wait until that
// is done. The environment variable and the choice of backend are therefore settled once for the
// life of the process.
GpuFrameProcessor& GpuFrameProcessor::shared() {
  // The CPU backend cannot fail, so the shared processor always exists.
  static const std::unique_ptr<GpuFrameProcessor> instance = [] {
    auto made = create();
    return made ? std::move(*made)
                : std::move(*create({.backend = Backend::cpu, .pools = nullptr, .rgb10Copy = std::nullopt}));
  }();
  return *instance;
}

GpuFrameProcessor::GpuFrameProcessor(std::unique_ptr<FrameKernels> kernels, bool usesGpu,
                                     std::shared_ptr<PixelBufferPoolManager> pools, bool rgb10Copy)
    : kernels_(std::move(kernels)), usesGpu_(usesGpu), pools_(std::move(pools)), rgb10Copy_(rgb10Copy) {}

GpuFrameProcessor::~GpuFrameProcessor() = default;

// ---- Layouts and helpers ----

std::optional<YuvLayout> GpuFrameProcessor::yuvLayout(p::FourCharCode code) {
  // Packed Y'CbCr and RGB codes give no layout, so callers also use this as the test for a
  // two-plane Y'CbCr buffer.
  for (const auto& entry : kLayouts) {
    if (entry.code == code) return entry.layout;
  }
  return std::nullopt;
}

std::optional<p::FourCharCode> GpuFrameProcessor::biPlanarCode(const YuvLayout& layout) {
  // The reverse lookup needs all four fields to match: ten bits, video range and steps 2 and 1
  // give x422.
  for (const auto& entry : kLayouts) {
    if (entry.layout == layout) return entry.code;
  }
  return std::nullopt;
}

bool GpuFrameProcessor::dimensionsFit(std::int64_t width, std::int64_t height, std::uint32_t horizontal,
                                      std::uint32_t vertical) {
  // The steps must not be zero, since they are used as divisors. Whole chroma samples are
  // required: a width of 1919 fails for 4:2:0 but passes for 4:4:4, where both steps are 1.
  return width >= 1 && height >= 1 && width <= kMaximumDimension && height <= kMaximumDimension &&
         width % horizontal == 0 && height % vertical == 0;
}

// Builds the line that maps output sample i to the source position i * scale + offset, within one
// plane. The steps are luma samples per plane sample, and a siting of 0 puts a chroma sample on
// the first luma sample of its group, 1 on the last.
ResampleAxis GpuFrameProcessor::resampleAxis(double source, double destination, std::int64_t samples, double sourceStep,
                                             double destinationStep, double sourceSiting, double destinationSiting) {
  // The output sample's centre is found on the output luma grid, scaled to the source luma grid,
  // then moved back by the source siting and divided by the source step. Halving 1920 to 960 with
  // both steps 2 and both sitings 0 gives scale 2 and offset (0.5 * 2 - 0.5) / 2 = 0.25. With both
  // sitings 0.5 the offset becomes (1 * 2 - 0.5 - 0.5) / 2 = 0.5.
  const double ratio = source / destination;
  const double scale = ratio * destinationStep / sourceStep;
  const double offset =
      (((destinationStep - 1) * destinationSiting + 0.5) * ratio - 0.5 - (sourceStep - 1) * sourceSiting) / sourceStep;
  // The last valid sample index, held at 0 for an empty plane. The mode stays 0 here and is filled
  // in by scale.
  const auto limit = static_cast<std::int32_t>(std::clamp<std::int64_t>(samples - 1, 0, INT32_MAX));
  return {static_cast<float>(scale), static_cast<float>(offset), limit, 0};
}

// Gives the chroma position as fractions across and down the group of luma samples, in the form
// resampleAxis expects. Only the top field's attachment is read. A missing or unlisted value is
// treated as left: on the first column, halfway between the rows.
ChromaSiting GpuFrameProcessor::chromaSiting(const p::PixelBuffer& buffer) {
  const auto value = buffer.attachments().text(p::kCVImageBufferChromaLocationTopFieldKey);
  if (value == p::kCVImageBufferChromaLocation_Center) return {0.5f, 0.5f};
  if (value == p::kCVImageBufferChromaLocation_TopLeft) return {0.0f, 0.0f};
  if (value == p::kCVImageBufferChromaLocation_Top) return {0.5f, 0.0f};
  if (value == p::kCVImageBufferChromaLocation_BottomLeft) return {0.0f, 1.0f};
  if (value == p::kCVImageBufferChromaLocation_Bottom) return {0.5f, 1.0f};
  return {0.0f, 0.5f};
}

// Records that the chroma now sits on the left column. If the rows were resampled too, both fields
// simply become Left; if they were left alone, only the horizontal part of each existing value may
// change.
void GpuFrameProcessor::markLeftSitedChroma(p::PixelBuffer& buffer, bool preservingVertical) {
  if (!preservingVertical) {
    setBothChromaLocations(buffer, p::kCVImageBufferChromaLocation_Left);
    return;
  }
  for (const auto key : {p::kCVImageBufferChromaLocationTopFieldKey, p::kCVImageBufferChromaLocationBottomFieldKey}) {
    const auto value = buffer.attachments().text(key);
    // Stays empty for values that are already on the left or missing, and those are then not
    // touched. Top becomes TopLeft, for example, which keeps its vertical position.
    std::string_view mapped;
    if (value == p::kCVImageBufferChromaLocation_Center) mapped = p::kCVImageBufferChromaLocation_Left;
    if (value == p::kCVImageBufferChromaLocation_Top) mapped = p::kCVImageBufferChromaLocation_TopLeft;
    if (value == p::kCVImageBufferChromaLocation_Bottom) mapped = p::kCVImageBufferChromaLocation_BottomLeft;
    if (!mapped.empty()) buffer.attachments().set(key, std::string(mapped));
  }
}

// For chroma that has just been halved in height, with new samples centred between rows. The old
// vertical position no longer applies, but the horizontal one does: Top becomes Center and TopLeft
// becomes Left. A missing value is written as Left.
void GpuFrameProcessor::markVerticallySubsampledChroma(p::PixelBuffer& buffer) {
  for (const auto key : {p::kCVImageBufferChromaLocationTopFieldKey, p::kCVImageBufferChromaLocationBottomFieldKey}) {
    const auto value = buffer.attachments().text(key);
    const bool centred = value == p::kCVImageBufferChromaLocation_Center ||
                         value == p::kCVImageBufferChromaLocation_Top ||
                         value == p::kCVImageBufferChromaLocation_Bottom;
    buffer.attachments().set(
        key, std::string(centred ? p::kCVImageBufferChromaLocation_Center : p::kCVImageBufferChromaLocation_Left));
  }
}

// ---- Conversion ----

struct GpuFrameProcessor::Encoding {
  // The buffer actually read, which for a reduced l10r picture is the unpacked RGhA copy and not
  // the caller's buffer.
  PixelBufferRef source;
  p::FourCharCode target = 0;
  YuvLayout sourceLayout;  // Y'CbCr sources; RGB: 8-bit, full, 1×1
  YuvLayout targetLayout;
  SourceKind kind = SourceKind::biPlanar;
  // Matters for RGB sources only, where it also ends up in the output's matrix attachment; convert
  // fills in BT.709 and leaves the source's tag in place.
  core::VTMatrixCoefficients matrix = core::VTMatrixCoefficients::bt709;
  int outWidth = 0;
  int outHeight = 0;
  // An optional RGB picture already on the target's chroma grid; null when the chroma is to be
  // derived from the source.
  PixelBufferRef chroma;
};

PixelBufferRef GpuFrameProcessor::convert(const PixelBufferRef& source, p::FourCharCode target,
                                          std::optional<core::SignalRange> range) {
  if (!source) return nullptr;
  const auto targetLayout = yuvLayout(target);
  if (!targetLayout) return nullptr;
  const auto code = source->pixelFormat();
  std::optional<YuvLayout> sourceLayout = yuvLayout(code);
  SourceKind kind = SourceKind::biPlanar;
  if (!sourceLayout) {
    if (code == fourCC("2vuy")) {
      // Packed formats have no row in the layout table, so their layout is given here. All three
      // carry 4:2:2 chroma, and only yuvf is full range.
      sourceLayout = YuvLayout{8, false, 2, 1}, kind = SourceKind::yuv2vuy;
    } else if (code == fourCC("v210")) {
      sourceLayout = YuvLayout{10, false, 2, 1}, kind = SourceKind::v210;
    } else if (code == fourCC("yuvf")) {
      sourceLayout = YuvLayout{8, true, 2, 1}, kind = SourceKind::yuvf;
    } else {
      return nullptr;
    }
  }
  const int width = source->width(), height = source->height();
  if (!dimensionsFit(width, height, sourceLayout->horizontal, sourceLayout->vertical) ||
      !dimensionsFit(width, height, targetLayout->horizontal, targetLayout->vertical)) {
    return nullptr;
  }
  // The caller's range overrides what the format code implies about the source, and every later
  // decision uses the corrected layout. The target's range still comes from its code alone.
  YuvLayout effective = *sourceLayout;
  if (range) effective.fullRange = *range == core::SignalRange::full;
  // Nothing to do, so the caller gets the same buffer back and not a copy; makeOwnedCopy is the
  // way to a separate one.
  if (code == target && effective.fullRange == targetLayout->fullRange) return source;
  // When only the label differs the bytes can be copied: a 420v buffer declared full range already
  // holds what 420f needs. Packed sources must not take this way, as their samples are arranged
  // differently.
  if (kind == SourceKind::biPlanar && effective == *targetLayout) return copyPlanes(source, target);
  // Changing the vertical chroma step would mix neighbouring rows, which belong to different
  // fields in an interlaced picture.
  if (effective.vertical != targetLayout->vertical && isInterlaced(*source)) return nullptr;
  return encodeConversionOf(
      {source, target, effective, *targetLayout, kind, core::VTMatrixCoefficients::bt709, width, height, nullptr});
}

PixelBufferRef GpuFrameProcessor::convertRGB(const PixelBufferRef& source, p::FourCharCode target,
                                             core::VTMatrixCoefficients matrix, std::optional<int> width,
                                             std::optional<int> height, const PixelBufferRef& chroma) {
  if (!source) return nullptr;
  const auto targetLayout = yuvLayout(target);
  if (!targetLayout) return nullptr;
  PixelBufferRef input = source;
  SourceKind kind = SourceKind::rgbTexture;
  const auto code = source->pixelFormat();
  if (code == fourCC("l10r")) {
    // Shrinking in either direction needs a texture to resample, so l10r is unpacked to RGhA
    // first. At the same size or larger, the kernel reads the packed words directly and the extra
    // picture is avoided.
    const bool reduces = (width && *width < source->width()) || (height && *height < source->height());
    if (reduces) {
      input = unpackRGB10(source);
      if (!input) return nullptr;
    } else {
      kind = SourceKind::rgb10Bytes;
    }
  } else if (code != fourCC("BGRA") && code != fourCC("RGhA")) {
    return nullptr;
  }
  const int outWidth = width.value_or(input->width()), outHeight = height.value_or(input->height());
  if (!dimensionsFit(outWidth, outHeight, targetLayout->horizontal, targetLayout->vertical)) return nullptr;
  // Interlaced RGB can be converted only if no rows are blended, so a changed height or vertically
  // subsampled chroma is refused. A 4:2:2 target at the same height passes.
  if (isInterlaced(*source) && (targetLayout->vertical > 1 || outHeight != input->height())) return nullptr;
  // RGB enters as full range with a colour value at every pixel. The depth of 8 is provisional:
  // for textures encodeConversionOf sets it from the pixel format.
  return encodeConversionOf(
      {input, target, YuvLayout{8, true, 1, 1}, *targetLayout, kind, matrix, outWidth, outHeight, chroma});
}

// Runs in a fixed order: fill the parameters, load the source for its kind, convert into a pooled
// buffer, then settle the attachments. The callers have already checked format and size.
PixelBufferRef GpuFrameProcessor::encodeConversionOf(const Encoding& e) {
  const p::PixelBuffer& source = *e.source;
  ConversionParams params;
  params.sd = e.sourceLayout.bitDepth;
  params.sf = e.sourceLayout.fullRange ? 1 : 0;
  params.sh = e.sourceLayout.horizontal;
  params.sv = e.sourceLayout.vertical;
  params.td = e.targetLayout.bitDepth;
  params.tf = e.targetLayout.fullRange ? 1 : 0;
  params.th = e.targetLayout.horizontal;
  params.tv = e.targetLayout.vertical;
  params.kind = static_cast<std::uint32_t>(e.kind);
  params.width = static_cast<std::uint32_t>(source.width());
  params.height = static_cast<std::uint32_t>(source.height());
  params.matrix = matrixNumber(e.matrix);
  params.outWidth = static_cast<std::uint32_t>(e.outWidth);
  params.outHeight = static_cast<std::uint32_t>(e.outHeight);

  ConvertSamplesInputs inputs;
  std::optional<KernelImage> texture0, texture1;
  switch (e.kind) {
    case SourceKind::biPlanar:
      if (source.planeCount() != 2) return nullptr;
      // On the CPU backend with a fast conversion available, no images are built. Texture 0 and
      // the byte input both stay empty, and that is what selects convertFast further down.
      if (!kernels_ || usesGpu_ || !hasFastConversion(params, source.pixelFormat())) {
        texture0 = planeImage(source, 0, params.sd == 10);
        texture1 = planeImage(source, 1, params.sd == 10);
      }
      break;
    case SourceKind::yuv2vuy:
    case SourceKind::v210:
    case SourceKind::rgb10Bytes:
    case SourceKind::yuvf: {
      const std::size_t rowBytes = source.bytesPerRow(0);
      // The fewest bytes a row must have to hold its pixels. v210 packs six pixels in 16 bytes and
      // rounds up: a width of 1280 gives (1280 + 5) / 6 = 214 groups, or 3424 bytes. A shorter row
      // would make the kernel read beyond it.
      const std::size_t packed = e.kind == SourceKind::v210         ? 16 * ((params.width + 5) / 6)
                                 : e.kind == SourceKind::rgb10Bytes ? 4 * std::size_t{params.width}
                                                                    : 2 * std::size_t{params.width};
      if (rowBytes < packed || rowBytes > kMaximumDimension) return nullptr;
      params.rowBytes = static_cast<std::uint32_t>(rowBytes);
      inputs.bytes = source.planeBytes(0);
      break;
    }
    case SourceKind::rgbTexture: {
      // The depth must be set before hasFastConversion looks at the parameters: 8 for BGRA, 16 for
      // half floats.
      params.sd = source.pixelFormat() == fourCC("BGRA") ? 8 : 16;
      const bool fast = !usesGpu_ && !e.chroma && hasFastConversion(params, source.pixelFormat());
      if (!fast) texture0 = rgbImage(source);
      if (e.chroma) {
        if (!prefilteredChroma(e, params, texture1)) return nullptr;
        // Tells the kernel that texture 1 holds RGB on the chroma grid, so it need not derive
        // chroma from texture 0. reduceRgb sets the same flag for the same reason.
        params.pad = 1;
      } else if (e.outWidth < source.width() || e.outHeight < source.height()) {
        if (!reduceRgb(e, params, texture0, texture1)) return nullptr;
      }
      break;
    }
  }
  // The inputs only point at the local images, which must stay alive and in place until
  // convertSamples has returned.
  inputs.texture0 = texture0 ? &*texture0 : nullptr;
  inputs.texture1 = texture1 ? &*texture1 : nullptr;

  auto output = pools_->makePixelBuffer(e.outWidth, e.outHeight, e.target);
  if (!output) return nullptr;
  // No texture and no bytes means the fast path was chosen above, and it reads straight from the
  // source buffer.
  if (!inputs.texture0 && inputs.bytes.empty()) {
    if (!convertFast(params, source, *output)) return nullptr;
  } else {
    const auto planes = kernels_->convertSamples(params, inputs);
    if (!planes) return nullptr;
    writeConverted(*planes, *output, params.td == 10);
  }

  takeAttachmentsOf(source, *output);
  const bool rgb = e.kind == SourceKind::rgbTexture || e.kind == SourceKind::rgb10Bytes;
  // The inherited chroma position is wrong once subsampling is added. Going from 4:4:4 or RGB to
  // 4:2:0 or 4:2:2 gives left-sited chroma; going from 4:2:2 to 4:2:0 changes only the vertical
  // part. From 4:2:0 to 4:2:2 neither branch applies and the source's value stays.
  if (params.th == 2 && (rgb || params.sh == 1)) {
    setBothChromaLocations(*output, p::kCVImageBufferChromaLocation_Left);
  } else if (params.tv == 2 && params.sv == 1) {
    markVerticallySubsampledChroma(*output);
  }
  // The RGB source cannot know which matrix was used, so the tag is written over whatever was
  // inherited.
  if (rgb) output->attachments().set(p::kCVImageBufferYCbCrMatrixKey, std::string(matrixAttachment(e.matrix)));
  return output;
}

bool GpuFrameProcessor::prefilteredChroma(const Encoding& e, const ConversionParams& params,
                                          std::optional<KernelImage>& texture1) {
  const auto& chroma = *e.chroma;
  const auto& source = *e.source;
  // The picture must match the output size exactly, because ready-made chroma is not combined with
  // scaling, and the chroma must fit its grid: 960 by 540 for a 1920 by 1080 4:2:0 output. The
  // divisions leave no remainder, since dimensionsFit has checked the output size.
  if (chroma.width() != e.outWidth / static_cast<int>(params.th) ||
      chroma.height() != e.outHeight / static_cast<int>(params.tv) || source.width() != e.outWidth ||
      source.height() != e.outHeight) {
    return false;
  }
  if (chroma.pixelFormat() != fourCC("RGhA") && chroma.pixelFormat() != fourCC("BGRA")) return false;
  texture1 = rgbImage(chroma);
  if (texture1->kind != TexelKind::float32) {
    // Texture 1 is read as floats.
    KernelImage floats = KernelImage::makeFloats(texture1->width, texture1->height, 4);
    for (std::size_t i = 0; i < floats.floats.size(); ++i) {
      // Eight-bit codes are brought to the 0 to 1 scale of the half-float case, so 255 becomes
      // 1.0. The channels are already in R, G, B, A order from rgbImage.
      floats.floats[i] = static_cast<float>(texture1->codes[i]) / 255.0f;
    }
    texture1 = std::move(floats);
  }
  return true;
}

bool GpuFrameProcessor::reduceRgb(const Encoding& e, ConversionParams& params, std::optional<KernelImage>& texture0,
                                  std::optional<KernelImage>& texture1) {
  // Resample to the output grid and, for subsampled targets, a second time
  // straight onto the chroma grid (chroma co-sited with the even luma
  // columns, centred between rows).
  const auto& source = *e.source;
  // BGRA results are held to the normal range because the source can hold nothing beyond it, while
  // half floats may exceed 1 and are left alone. The flag travels on the vertical axis, as in
  // scale.
  const std::uint32_t verticalMode = source.pixelFormat() == fourCC("BGRA") ? kResampleClampNormalized : 0;
  const float rx = static_cast<float>(source.width()) / static_cast<float>(e.outWidth);
  const float ry = static_cast<float>(source.height()) / static_cast<float>(e.outHeight);
  // Aligns pixel centres: from 3840 to 1920 wide the ratio is 2 and the offset 0.5, so output
  // pixel 0 reads midway between source pixels 0 and 1.
  const ResampleAxis lumaH{rx, rx * 0.5f - 0.5f, source.width() - 1, 0};
  const ResampleAxis lumaV{ry, ry * 0.5f - 0.5f, source.height() - 1, verticalMode};
  auto luma = kernels_->resample(*texture0, e.outWidth, e.outHeight, lumaH, lumaV);
  if (!luma) return false;
  if (params.th == 1 && params.tv == 1) {
    // In 4:4:4 the chroma grid equals the luma grid, so one pass serves both. This has to be a
    // copy, because luma is moved into texture 0 below.
    texture1 = luma;
  } else {
    const auto h = static_cast<float>(params.th), v = static_cast<float>(params.tv);
    // The horizontal offset equals the luma one, which puts chroma sample i on luma column 2i.
    // Vertically, with ratio 2 and step 2, the offset is (0.5 + 0.5) * 2 - 0.5 = 1.5, halfway
    // between luma rows 0 and 1, which read at 0.5 and 2.5.
    const ResampleAxis chromaH{rx * h, rx * 0.5f - 0.5f, source.width() - 1, 0};
    const ResampleAxis chromaV{ry * v, ((v - 1.0f) * 0.5f + 0.5f) * ry - 0.5f, source.height() - 1, verticalMode};
    texture1 = kernels_->resample(*texture0, e.outWidth / static_cast<int>(params.th),
                                  e.outHeight / static_cast<int>(params.tv), chromaH, chromaV);
    if (!texture1) return false;
  }
  // Texture 0 may be replaced only now, as both passes read the original picture. Resampling the
  // chroma from the reduced luma would filter it twice.
  texture0 = std::move(luma);
  params.pad = 1;
  // From here on the parameters describe the reduced float picture: its depth is 16 and its size
  // is already the output size, so convertSamples has no scaling left to do.
  params.sd = 16;
  params.width = params.outWidth;
  params.height = params.outHeight;
  return true;
}

// Turns packed l10r into an RGhA buffer of the same size, with the source's attachments. Other
// formats, and rows too short for four bytes per pixel, give null.
PixelBufferRef GpuFrameProcessor::unpackRGB10(const PixelBufferRef& source) {
  if (!source || source->pixelFormat() != fourCC("l10r")) return nullptr;
  const int width = source->width(), height = source->height();
  const std::size_t rowBytes = source->bytesPerRow(0);
  if (width < 1 || height < 1 || rowBytes < 4 * static_cast<std::size_t>(width) || rowBytes > kMaximumDimension) {
    return nullptr;
  }
  std::optional<KernelImage> unpacked;
  // Both ways feed the kernels the same pixels: either they get the raw rows and unpack them, or
  // the words are split here and passed as a three-channel ten-bit image.
  if (rgb10Copy_) {
    unpacked = kernels_->unpackRgb10(source->planeBytes(0), static_cast<std::uint32_t>(rowBytes), width, height);
  } else {
    KernelImage surface = KernelImage::makeCodes(TexelKind::unorm10, width, height, 3);
    for (int y = 0; y < height; ++y) {
      const auto row = source->row(0, y);
      for (int x = 0; x < width; ++x) {
        const std::uint32_t word = row[4 * x] | (row[4 * x + 1] << 8) | (row[4 * x + 2] << 16) |
                                   (static_cast<std::uint32_t>(row[4 * x + 3]) << 24);
        std::uint16_t* texel = &surface.codes[(static_cast<std::size_t>(y) * width + x) * 3];
        // Red sits in bits 20 to 29, green in 10 to 19 and blue in 0 to 9 of the little-endian
        // word; the top two bits are ignored. The word 0x3FF00000 gives red 1023 and green and
        // blue 0.
        texel[0] = static_cast<std::uint16_t>((word >> 20) & 0x3FF);
        texel[1] = static_cast<std::uint16_t>((word >> 10) & 0x3FF);
        texel[2] = static_cast<std::uint16_t>(word & 0x3FF);
      }
    }
    unpacked = kernels_->unpackRgb10Surface(surface);
  }
  if (!unpacked) return nullptr;
  auto output = pools_->makePixelBuffer(width, height, fourCC("RGhA"));
  if (!output) return nullptr;
  writePlane(*unpacked, *output, 0);
  takeAttachmentsOf(*source, *output);
  return output;
}

// Copies bytes without converting them, so the caller must make sure that the target code
// describes the same sample arrangement. The checks below compare only plane counts, plane heights
// and row lengths.
PixelBufferRef GpuFrameProcessor::copyPlanes(const PixelBufferRef& source, p::FourCharCode target) {
  if (!source) return nullptr;
  const auto code = source->pixelFormat();
  if (!yuvLayout(code) && code != fourCC("RGhA") && code != fourCC("BGRA")) return nullptr;
  const auto* targetInfo = p::pixelFormatInfo(target);
  if (!targetInfo || targetInfo->planeCount != static_cast<int>(source->planeCount())) return nullptr;
  auto output = pools_->makePixelBuffer(source->width(), source->height(), target);
  if (!output) return nullptr;
  for (std::size_t plane = 0; plane < source->planeCount(); ++plane) {
    // Equal row lengths are needed before memcpy, which copies the source's length into the
    // target's row.
    if (output->planeHeight(plane) != source->planeHeight(plane) ||
        output->row(plane, 0).size() != source->row(plane, 0).size()) {
      return nullptr;
    }
    for (int y = 0; y < source->planeHeight(plane); ++y) {
      const auto from = source->row(plane, y);
      std::memcpy(output->row(plane, y).data(), from.data(), from.size());
    }
  }
  takeAttachmentsOf(*source, *output);
  return output;
}

// Unlike convert with an unchanged format, a successful call here returns a new buffer. Packed
// Y'CbCr and l10r give null, because copyPlanes does not take them.
PixelBufferRef GpuFrameProcessor::makeOwnedCopy(const PixelBufferRef& source) {
  return source ? copyPlanes(source, source->pixelFormat()) : nullptr;
}

PixelBufferRef GpuFrameProcessor::encodeConversion(const PixelBufferRef& source, int width, int height,
                                                   std::optional<p::FourCharCode> target) {
  if (!source) return nullptr;
  const auto targetCode = target.value_or(source->pixelFormat());
  // RGB is scaled and converted in one step by convertRGB, with the BT.709 matrix. With no target
  // given, the RGB code itself becomes the target and the call fails, since only bi-planar targets
  // are accepted.
  if (isRgbCode(source->pixelFormat())) {
    return convertRGB(source, targetCode, core::VTMatrixCoefficients::bt709, width, height);
  }
  if (width == source->width() && height == source->height()) return convert(source, targetCode);
  PixelBufferRef biPlanar = source;
  // Scaling cannot read packed Y'CbCr, so it is converted at its original size first and the
  // scaled result then already has the target format.
  if (!yuvLayout(source->pixelFormat())) {
    biPlanar = convert(source, targetCode);
    if (!biPlanar) return nullptr;
  }
  auto scaled = scale(biPlanar, width, height, targetCode);
  // Scaling keeps the source's depth and range, so a second step may be needed. Shrinking x422 for
  // a 420v target gives x420 first, and convert then brings it to eight bits with fewer samples to
  // handle.
  if (!scaled || scaled->pixelFormat() == targetCode) return scaled;
  return convert(scaled, targetCode);
}

// ---- Scaling ----

PixelBufferRef GpuFrameProcessor::scale(const PixelBufferRef& source, int width, int height,
                                        std::optional<p::FourCharCode> target) {
  if (!source) return nullptr;
  const auto code = source->pixelFormat();
  const int sourceWidth = source->width(), sourceHeight = source->height();
  // Shrinking in one direction is enough to take the resampling path, even if the other direction
  // grows.
  const bool reducing = width < sourceWidth || height < sourceHeight;
  // An unchanged size gives null, not a copy or the source, so callers must deal with that case
  // themselves, as encodeConversion does.
  if (width == sourceWidth && height == sourceHeight) return nullptr;
  if (width < 1 || height < 1) return nullptr;
  const auto sourceLayout = yuvLayout(code);
  if (!sourceLayout && code != fourCC("RGhA") && code != fourCC("BGRA")) return nullptr;

  p::FourCharCode outputCode = code;
  YuvLayout outputLayout = sourceLayout.value_or(YuvLayout{});
  // When shrinking, the chroma can go straight to the target's grid, which saves resampling it
  // twice. Depth and range stay the source's: x422 with a 420v target gives x420. When enlarging,
  // the target is ignored.
  if (reducing && sourceLayout && target) {
    if (const auto targetLayout = yuvLayout(*target)) {
      outputLayout = {sourceLayout->bitDepth, sourceLayout->fullRange, targetLayout->horizontal,
                      targetLayout->vertical};
      outputCode = *biPlanarCode(outputLayout);
    }
  }
  if (sourceLayout && !dimensionsFit(width, height, outputLayout.horizontal, outputLayout.vertical)) return nullptr;
  // Rows of the two fields must not be blended, so only a change of width that keeps the vertical
  // chroma step is possible for interlaced pictures.
  if (isInterlaced(*source) &&
      (height != sourceHeight || (sourceLayout && outputLayout.vertical != sourceLayout->vertical))) {
    return nullptr;
  }
  auto output = pools_->makePixelBuffer(width, height, outputCode);
  if (!output) return nullptr;

  const bool tenBit = sourceLayout && sourceLayout->bitDepth == 10;
  const std::size_t planes = sourceLayout ? 2 : 1;
  const ChromaSiting siting = chromaSiting(*source);
  for (std::size_t plane = 0; plane < planes; ++plane) {
    const KernelImage input = sourceLayout ? planeImage(*source, plane, tenBit) : rgbImage(*source);
    const int outPlaneWidth = output->planeWidth(plane), outPlaneHeight = output->planeHeight(plane);
    std::optional<KernelImage> result;
    if (reducing) {
      ResampleAxis horizontal, vertical;
      if (plane == 0) {
        // With steps of 1 the siting terms drop out, so the zeros passed for luma and RGB have no
        // effect.
        horizontal = resampleAxis(sourceWidth, width, input.width, 1, 1, 0, 0);
        vertical = resampleAxis(sourceHeight, height, input.height, 1, 1, 0, 0);
      } else {
        // When the chroma rows do not change, source and output use the same vertical siting,
        // which gives scale 1 and offset 0 and leaves each row in place. Otherwise the new rows
        // are centred. Horizontally the output is placed on the left column in both cases.
        const bool keepsVertical = height == sourceHeight && outputLayout.vertical == sourceLayout->vertical;
        horizontal = resampleAxis(sourceWidth, width, input.width, sourceLayout->horizontal, outputLayout.horizontal,
                                  siting.x, 0);
        vertical = resampleAxis(sourceHeight, height, input.height, sourceLayout->vertical, outputLayout.vertical,
                                siting.y, keepsVertical ? siting.y : 0.5);
      }
      // The reading flag goes on the horizontal axis and the storing flags on the vertical one.
      // Half floats get no clamp, so values above 1 survive, and the video range flag is added on
      // top for such sources.
      horizontal.mode = tenBit ? kResampleReadTenBitCodes : 0;
      vertical.mode = tenBit ? kResampleStoreTenBitCodes : (code == fourCC("RGhA") ? 0 : kResampleClampNormalized);
      if (sourceLayout && !sourceLayout->fullRange) vertical.mode |= kResampleVideoRange;
      result = kernels_->resample(input, outPlaneWidth, outPlaneHeight, horizontal, vertical);
    } else {
      result = kernels_->scaleSamples(input, outPlaneWidth, outPlaneHeight, tenBit);
    }
    // A failure in the second plane drops the output, so a half-filled buffer is not returned.
    if (!result) return nullptr;
    writePlane(*result, *output, plane);
  }
  takeAttachmentsOf(*source, *output);
  // The tag must match the left siting used for the output above, and it keeps the vertical part
  // under the same condition as keepsVertical. Enlarged pictures and 4:4:4 outputs keep the
  // source's values.
  if (reducing && sourceLayout && outputLayout.horizontal == 2) {
    markLeftSitedChroma(*output, height == sourceHeight && outputLayout.vertical == sourceLayout->vertical);
  }
  return output;
}

// ---- Conveniences ----

PixelBufferRef GpuFrameProcessor::convertTo420v(const PixelBufferRef& s) { return convert(s, fourCC("420v")); }
PixelBufferRef GpuFrameProcessor::convertTo422v(const PixelBufferRef& s) { return convert(s, fourCC("422v")); }
// The flag picks the range of the output only; the source's range follows from its own format
// code, here and in the two calls of the same form below.
PixelBufferRef GpuFrameProcessor::convertTo420(const PixelBufferRef& s, bool full) {
  return convert(s, (full ? fourCC("420f") : fourCC("420v")));
}
PixelBufferRef GpuFrameProcessor::convertTo420x(const PixelBufferRef& s, bool full) {
  return convert(s, (full ? fourCC("xf20") : fourCC("x420")));
}
PixelBufferRef GpuFrameProcessor::convertTo422(const PixelBufferRef& s, bool full) {
  return convert(s, (full ? fourCC("422f") : fourCC("422v")));
}
PixelBufferRef GpuFrameProcessor::convertToX420(const PixelBufferRef& s) { return convert(s, fourCC("x420")); }
PixelBufferRef GpuFrameProcessor::convertToX422(const PixelBufferRef& s) { return convert(s, fourCC("x422")); }
PixelBufferRef GpuFrameProcessor::convertYUV(const PixelBufferRef& s, p::FourCharCode target) {
  // Stricter than convert: packed Y'CbCr sources are refused and only two-plane ones pass.
  return s && yuvLayout(s->pixelFormat()) ? convert(s, target) : nullptr;
}
PixelBufferRef GpuFrameProcessor::convertRGBTo420v(const PixelBufferRef& s, std::optional<int> width,
                                                   std::optional<int> height) {
  // Refuses every interlaced source up front. Odd requested sizes fail here too, and an odd size
  // taken from the source itself is caught by dimensionsFit in convertRGB.
  if (!s || isInterlaced(*s)) return nullptr;
  if ((width && *width % 2 != 0) || (height && *height % 2 != 0)) return nullptr;
  return convertRGB(s, fourCC("420v"), core::VTMatrixCoefficients::bt709, width, height);
}
// Both choices are ten-bit, and with no size passed the picture keeps its dimensions.
PixelBufferRef GpuFrameProcessor::convertRGBTo444(const PixelBufferRef& s, bool full) {
  return convertRGB(s, (full ? fourCC("xf44") : fourCC("x444")), core::VTMatrixCoefficients::bt709);
}

}  // namespace qel::codecs
