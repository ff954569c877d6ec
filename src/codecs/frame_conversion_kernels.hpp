// The frame-conversion kernels' arithmetic, on the CPU: the reference that
// the GLSL programs in resources/shaders/frame_conversion reproduce, and the
// authority in tests (integer outputs must match exactly).
//
// Five kernels:
//   convert_samples       Y'CbCr or RGB in, bi-planar Y'CbCr codes out, with
//                         range, depth, matrix and chroma-subsampling changes
//   resample              one separable pass of the tent filter (reductions)
//   scale_samples         bilinear enlargement of one plane
//   unpack_rgb10          'l10r' words from bytes to RGBA floats
//   unpack_rgb10_surface  the same from a 10-bit RGB texture
//
// Sample conventions (s = 2^(depth - 8)): largest code 2^depth - 1, neutral
// chroma 2^(depth - 1); stored code bounds s ... largest - s in video range
// (the reserved codes are never written), 0 ... largest in full range; luma
// unit (code - 16s) / 219s or code / largest; chroma unit (code - neutral) /
// 224s or (code - neutral) / largest; no transfer function is applied.
//
// convert_samples is exact: every output is a rational function of integer
// inputs, computed in 64-bit integers and rounded as floor(x + 0.5), so ties
// (two chroma rows averaged to k + 0.5) always round up, on every device.
// RGB enters as integers over a per-texture denominator: 255 for 8-bit
// codes, 1023 for 'l10r' words, and 65536 for float inputs (half floats,
// resampled or interpolated values), which are first clamped to ±64 and
// rounded to 1/65536. The weights of the matrices are exact in 1/10000.
//
// resample and scale_samples work on floats, as their weights are floats:
// the GLSL marks them `precise` and the C++ is built without contraction, so
// each operation rounds once, in the same order, on both sides.
//
// Texture values: what a shader reads from a texture of each kind. Unorm
// textures are read back to their integer code and divided explicitly
// (code / 255, code / 65535), since drivers may form the normalised value
// less exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qel::codecs {

// The conversion parameter block, std430, binding 1 of convert_samples.
struct ConversionParams {
  std::uint32_t sd = 8;  // source bit depth: 8 or 10 for Y'CbCr; for RGB, 8 (8-bit codes) or 16 (floats) of texture 0
  std::uint32_t sf = 0;  // source full range
  std::uint32_t sh = 1;  // source chroma subsampling, horizontal and vertical
  std::uint32_t sv = 1;
  std::uint32_t td = 8;  // target bit depth, full range, subsampling
  std::uint32_t tf = 0;
  std::uint32_t th = 2;
  std::uint32_t tv = 2;
  std::uint32_t kind = 0;      // SourceKind
  std::uint32_t rowBytes = 0;  // of the byte input
  std::uint32_t width = 0;     // of the input grid
  std::uint32_t height = 0;
  std::uint32_t matrix = 0;  // 1 BT.601, 2 BT.2020, other BT.709
  std::uint32_t outWidth = 0;
  std::uint32_t outHeight = 0;
  std::uint32_t pad = 0;  // 1: RGB texture 1 already holds chroma on the output chroma grid

  bool operator==(const ConversionParams&) const = default;
};
static_assert(sizeof(ConversionParams) == 64);
static_assert(offsetof(ConversionParams, kind) == 32);
static_assert(offsetof(ConversionParams, matrix) == 48);
static_assert(offsetof(ConversionParams, pad) == 60);

enum class SourceKind : std::uint32_t {
  biPlanar = 0,    // plane textures 0 (luma) and 1 (CbCr)
  yuv2vuy = 1,     // bytes: Cb Y0 Cr Y1
  v210 = 2,        // bytes: 6 pixels in 16
  rgb10Bytes = 3,  // bytes: 'l10r' words
  rgbTexture = 4,  // texture 0 (and 1 when pad)
  yuvf = 5,        // bytes: Y0 Cb Y1 Cr
};

// Resampling mode bits.
inline constexpr std::uint32_t kResampleReadTenBitCodes = 1;   // read 16-bit texture values as 10-bit codes
inline constexpr std::uint32_t kResampleStoreTenBitCodes = 2;  // round and clamp codes, store as 16-bit values
inline constexpr std::uint32_t kResampleClampNormalized = 4;   // clamp normalised results
inline constexpr std::uint32_t kResampleVideoRange = 8;        // the clamps use the video bounds

// One axis of a resampling pass, std430; the same layout heads the GLSL
// block of the resample program.
struct ResampleAxis {
  float scale = 1;         // input samples per output sample
  float offset = 0;        // input position of output sample 0
  std::int32_t limit = 0;  // last valid input index
  std::uint32_t mode = 0;

  bool operator==(const ResampleAxis&) const = default;
};
static_assert(sizeof(ResampleAxis) == 16);
static_assert(offsetof(ResampleAxis, limit) == 8 && offsetof(ResampleAxis, mode) == 12);

// The resample program's block: the axis, the pass direction, how to read
// the input texture (TexelKind as the GLSL numbers it) and the output size.
struct ResampleParams {
  ResampleAxis axis;
  std::uint32_t vertical = 0;
  std::uint32_t inputKind = 0;
  std::uint32_t outWidth = 0;
  std::uint32_t outHeight = 0;
};
static_assert(sizeof(ResampleParams) == 32 && offsetof(ResampleParams, vertical) == 16 &&
              offsetof(ResampleParams, outHeight) == 28);

// The block of scale_samples, unpack_rgb10 and unpack_rgb10_surface.
struct PlaneParams {
  std::uint32_t inWidth = 0;
  std::uint32_t inHeight = 0;
  std::uint32_t outWidth = 0;
  std::uint32_t outHeight = 0;
  std::uint32_t tenBit = 0;     // scale_samples: the plane holds 10-bit codes
  std::uint32_t rowBytes = 0;   // unpack_rgb10: bytes per row of the input
  std::uint32_t inputKind = 0;  // scale_samples: how to read the input texture
  std::uint32_t padding = 0;
};
static_assert(sizeof(PlaneParams) == 32 && offsetof(PlaneParams, tenBit) == 16 &&
              offsetof(PlaneParams, rowBytes) == 20 && offsetof(PlaneParams, inputKind) == 24);

// What a texture holds, as the kernels see it (numbered as the GLSL's kTexel*).
enum class TexelKind : std::uint8_t {
  float32 = 0,  // floats as they are (half floats are widened exactly)
  unorm8 = 1,   // codes / 255
  unorm16 = 2,  // words / 65535 (10-bit samples in the high bits)
  unorm10 = 3,  // 10-bit RGB texture: codes / 1023, three channels R, G, B
};

// A texture's contents on the CPU: `channels` values per texel, row-major.
struct KernelImage {
  int width = 0;
  int height = 0;
  int channels = 1;  // 1, 2, 3 (unorm10 only) or 4
  TexelKind kind = TexelKind::float32;
  std::vector<std::uint16_t> codes;  // unorm kinds
  std::vector<float> floats;         // float32

  static KernelImage makeCodes(TexelKind kind, int width, int height, int channels);
  static KernelImage makeFloats(int width, int height, int channels);

  // The texture value of one channel; channels the texture lacks read as
  // GL reads them (0 for green and blue, 1 for alpha).
  float value(int x, int y, int channel) const;
  bool operator==(const KernelImage&) const = default;
};

// Output of convert_samples: codes of the target depth.
struct ConvertedPlanes {
  int lumaWidth = 0;
  int lumaHeight = 0;
  int chromaWidth = 0;
  int chromaHeight = 0;
  std::vector<std::uint16_t> luma;    // lumaWidth × lumaHeight
  std::vector<std::uint16_t> chroma;  // Cb, Cr pairs, chromaWidth × chromaHeight

  bool operator==(const ConvertedPlanes&) const = default;
};

struct ConvertSamplesInputs {
  const KernelImage* texture0 = nullptr;  // kind 0: luma; kind 4: RGB
  const KernelImage* texture1 = nullptr;  // kind 0: CbCr; kind 4 with pad: chroma-grid RGB
  std::span<const std::uint8_t> bytes;    // kinds 1, 2, 3, 5
};

// ---- Shared arithmetic (also used by the fast CPU paths) -----------------

// floor(numerator / denominator) for a positive denominator.
constexpr std::int64_t floorDiv(std::int64_t numerator, std::int64_t denominator) {
  const std::int64_t quotient = numerator / denominator;
  return (numerator % denominator != 0 && numerator < 0) ? quotient - 1 : quotient;
}

// One output code: with X = v - bias, A + X·N/D rounded as floor(x + 0.5)
// and clamped to [low, high].
struct CodeMap {
  std::int64_t bias = 0;
  std::int64_t add = 0;
  std::int64_t numerator = 1;
  std::int64_t denominator = 1;
  std::int64_t low = 0;
  std::int64_t high = 255;

  constexpr std::int64_t apply(std::int64_t v) const {
    const std::int64_t rounded = add + floorDiv(2 * (v - bias) * numerator + denominator, 2 * denominator);
    return rounded < low ? low : (rounded > high ? high : rounded);
  }
};

struct MatrixWeights {
  std::int64_t kr;  // ×10000
  std::int64_t kg;
  std::int64_t kb;
};
MatrixWeights matrixWeights(std::uint32_t matrix);

// Maps of convert_samples for Y'CbCr sources: a luma code, and a chroma sum
// of `weights` weight units.
CodeMap lumaCodeMap(const ConversionParams& params);
CodeMap chromaCodeMap(const ConversionParams& params, std::int64_t weights);
// Maps for RGB numerators over the denominator q (luma: Y·10000q; chroma:
// (10000·B − Ysum) summed over `weights` weight units).
CodeMap rgbLumaCodeMap(const ConversionParams& params, std::int64_t q);
CodeMap rgbChromaCodeMap(const ConversionParams& params, std::int64_t q, std::int64_t weights, bool red);

// The 10-bit code of a 16-bit texture value.
float tenBitCodeOf(float value);

// ---- The kernels ------------------------------------------------------------

// ---- Devices that run the kernels -----------------------------------------

// The kernels behind one interface: the CPU reference, or GL compute
// (gl_frame_kernels.hpp). Each call is synchronous; null/none on failure.
class FrameKernels {
 public:
  virtual ~FrameKernels() = default;
  virtual std::optional<ConvertedPlanes> convertSamples(const ConversionParams& params,
                                                        const ConvertSamplesInputs& inputs) = 0;
  // Both passes of a reduction: horizontal into outWidth × input height,
  // then vertical into outWidth × outHeight.
  virtual std::optional<KernelImage> resample(const KernelImage& input, int outWidth, int outHeight,
                                              const ResampleAxis& horizontal, const ResampleAxis& vertical) = 0;
  virtual std::optional<KernelImage> scaleSamples(const KernelImage& input, int outWidth, int outHeight,
                                                  bool tenBit) = 0;
  virtual std::optional<KernelImage> unpackRgb10(std::span<const std::uint8_t> bytes, std::uint32_t rowBytes, int width,
                                                 int height) = 0;
  virtual std::optional<KernelImage> unpackRgb10Surface(const KernelImage& surface) = 0;
};

std::unique_ptr<FrameKernels> makeReferenceFrameKernels();

// Runs convert_samples over every output luma sample. `out` is sized here.
void convertSamplesReference(const ConversionParams& params, const ConvertSamplesInputs& inputs, ConvertedPlanes& out);

// One resample pass (every output sample of an outWidth × outHeight float image).
KernelImage resampleReference(const KernelImage& input, int outWidth, int outHeight, const ResampleAxis& axis,
                              bool vertical);

// scale_samples into an outWidth × outHeight float image.
KernelImage scaleSamplesReference(const KernelImage& input, int outWidth, int outHeight, bool tenBit);

// unpack_rgb10 from bytes (rowBytes per row); unpack_rgb10_surface from a
// unorm10 image. Both give RGBA floats with alpha 1.
KernelImage unpackRgb10Reference(std::span<const std::uint8_t> bytes, std::uint32_t rowBytes, int width, int height);
KernelImage unpackRgb10SurfaceReference(const KernelImage& surface);

// How a float result is stored into a texture of `kind` (unorm: clamped to
// 0...1 and rounded as floor(x·max + 0.5)).
std::uint16_t storeUnorm(float value, TexelKind kind);

}  // namespace qel::codecs
