// Images of the image-operation layer: an immutable recipe of operations
// over a source picture, tagged with the colour space its values are
// encoded in. Building an image does no pixel work; an evaluator
// (CpuImageRenderer, the reference, or the GPU one) runs the recipe.
//
// Geometry: an image is width × height pixels, rows top to bottom, pixel
// (x, y) covering [x, x + 1) × [y, y + 1). Reads outside repeat the nearest
// edge pixel.
//
// Operations (each keeps the tag unless it says otherwise):
// - colour matrix: out = (r·v, g·v, b·v, a·v) + bias, v the RGBA pixel;
// - clamp: each component into [minimum, maximum];
// - gamma: max(c, 0)^power on R, G and B;
// - mix: background + (this − background) × amount, per component;
// - colour cube: trilinear look-up of R, G, B (alpha kept);
// - match: to another colour space (color_matching.hpp); tagged with it;
// - tag: declare another space without touching the values;
// - resample: an axis-aligned scale, translation and mirror with a tent
//   filter as wide as the reduction (so shrinking averages) or nearest;
//   cropping and flipping are resamples that land on pixel centres, which
//   copy exactly;
// - tone maps (BT.2390 through the caller's ToneCurve): the result is the
//   extended-linear form of the tag, with relative light 1 = SDR white.
//
// Thread note: images are immutable values sharing their recipe; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/image/color_matching.hpp"
#include "platform/image/float_image.hpp"
#include "platform/media/color_space.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::platform::image {

struct ColorMatrix {
  std::array<float, 4> r{1, 0, 0, 0};
  std::array<float, 4> g{0, 1, 0, 0};
  std::array<float, 4> b{0, 0, 1, 0};
  std::array<float, 4> a{0, 0, 0, 1};
  std::array<float, 4> bias{0, 0, 0, 0};

  // Per-channel scale and bias of R, G and B; alpha untouched.
  static ColorMatrix scaleAndBias(std::array<float, 3> scale, std::array<float, 3> bias);
};

// A luminance tone curve: nits in, nits on a 100-nit display (100 = SDR
// white) out, for a given source peak. The colour module supplies BT.2390.
struct ToneCurve {
  std::function<double(double luminanceNits, double sourcePeakNits)> map;
  // The GLSL form: a file of resources/shaders defining `glslFunction`
  // with the signature float(float nits, float peakNits).
  std::string glslPath;
  std::string glslFunction;
};

enum class ImageFilter : std::uint8_t { nearest, linear };

// One axis of a resample: output pixel i samples the source around
// origin + (i + 0.5) × step (step < 0 mirrors).
struct ResampleAxis {
  double origin = 0;
  double step = 1;
};

struct ImageRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ImageRect&) const = default;
};

namespace op {
struct SourcePixels {
  std::shared_ptr<const FloatImage> pixels;
};
struct SourceBuffer {
  std::shared_ptr<const PixelBuffer> buffer;
};
struct Matrix {
  ColorMatrix matrix;
};
struct Clamp {
  std::array<float, 4> minimum;
  std::array<float, 4> maximum;
};
struct Gamma {
  float power = 1;
};
struct Mix {
  float amount = 1;
};
struct Cube {
  ColorCubeTable cube;
};
struct Match {
  ColorMatch match;
};
struct Tag {};
struct Resample {
  ResampleAxis x;
  ResampleAxis y;
  ImageFilter filter = ImageFilter::linear;
};
struct ToneMap {
  std::shared_ptr<const ToneCurve> curve;
  ColorMatch toLinear;  // from the input's tag to its extended-linear form
  std::array<float, 3> luma{};
  // Relative light × inputScale is the luminance handed to the curve, whose
  // nits ÷ 100 are the output's relative light.
  float inputScale = 1;
  float sourcePeakNits = 1000;
};
}  // namespace op

using ImageOperation = std::variant<op::SourcePixels, op::SourceBuffer, op::Matrix, op::Clamp, op::Gamma, op::Mix,
                                    op::Cube, op::Match, op::Tag, op::Resample, op::ToneMap>;

struct ImageNode {
  ImageOperation operation;
  int width = 0;
  int height = 0;
  ColorSpace colorSpace;
  std::shared_ptr<const ImageNode> input;       // every operation but the sources
  std::shared_ptr<const ImageNode> background;  // mix only
};

class Image {
 public:
  // Float pixels as they are, tagged with their own colour space.
  static std::optional<Image> fromFloatImage(FloatImage pixels);
  // A pixel buffer's samples as codes of `colorSpace`: RGB formats ('BGRA',
  // 'RGBA', 32-bit ARGB, 'l10r', 'RGhA') as stored; bi-planar Y'CbCr
  // ('420v' ... 'xf44') decoded to R'G'B' with the buffer's matrix
  // attachment (BT.709 when absent) and its format's range, chroma taken
  // from the cell each pixel lies in. None for other formats.
  static std::optional<Image> fromPixelBuffer(std::shared_ptr<const PixelBuffer> buffer, ColorSpace colorSpace);

  int width() const { return node_->width; }
  int height() const { return node_->height; }
  const ColorSpace& colorSpace() const { return node_->colorSpace; }
  const std::shared_ptr<const ImageNode>& node() const { return node_; }

  Image applyingColorMatrix(const ColorMatrix& matrix) const;
  Image clampingComponents(std::array<float, 4> minimum, std::array<float, 4> maximum) const;
  Image applyingGamma(float power) const;
  // Sized as this image; the background is read with edge repetition.
  Image mixing(const Image& background, float amount) const;
  // None for an invalid table.
  std::optional<Image> applyingColorCube(const ColorCubeTable& cube) const;
  // None when either space cannot be decoded.
  std::optional<Image> matchingColorSpace(const ColorSpace& target) const;
  Image taggedAs(ColorSpace colorSpace) const;

  // The `source` rectangle scaled onto outputWidth × outputHeight; a
  // negative width or height mirrors (the rectangle runs back from x or y).
  // None for a rectangle that is empty, not finite or beyond the size limit.
  std::optional<Image> resampled(ImageRect source, int outputWidth, int outputHeight,
                                 ImageFilter filter = ImageFilter::linear) const;
  // Whole pixels of this image (clipped to it); none when nothing is left.
  std::optional<Image> cropped(int x, int y, int width, int height) const;
  Image flippedVertically() const;

  // HDR light to SDR: luminance (relative light × 203 nits) through the
  // curve, colour scaled with it, clamped to [0, 1]. `sourcePeakNits` must
  // be finite and positive, else none.
  std::optional<Image> toneMappedToSDR(std::shared_ptr<const ToneCurve> curve, float sourcePeakNits) const;
  // A picture rendered for a display of `sourceHeadroom` (values up to it,
  // 1 = SDR white) brought to headroom 1: luminance × 100 nits through the
  // curve with a peak of max(sourceHeadroom, 1) × 100 nits, clamped to
  // [0, 1]. None for a headroom that is not finite.
  std::optional<Image> toneMappedToSDRHeadroom(std::shared_ptr<const ToneCurve> curve, float sourceHeadroom) const;

 private:
  explicit Image(std::shared_ptr<const ImageNode> node) : node_(std::move(node)) {}
  Image derived(ImageOperation operation, int width, int height, ColorSpace colorSpace,
                std::shared_ptr<const ImageNode> background = nullptr) const;

  std::shared_ptr<const ImageNode> node_;
};

}  // namespace qel::platform::image
