#include "platform/image/image.hpp"

#include <cmath>
#include <utility>

#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_format.hpp"

namespace qel::platform::image {
namespace {

bool decodableBufferFormat(const PixelFormatInfo& info) {
  switch (info.storage) {
    case SampleStorage::uint8:
      // Bi-planar Y'CbCr or four-byte RGB; the packed 4:2:2 and tri-planar
      // layouts are left to the frame-conversion service.
      return info.isRGB ? info.planeCount == 1 : info.planeCount == 2;
    case SampleStorage::high10In16: return info.planeCount == 2;
    case SampleStorage::argb2101010:
    case SampleStorage::float16: return true;
    case SampleStorage::v210:
    case SampleStorage::r210:
    case SampleStorage::r12b: return false;
  }
  return false;
}

}  // namespace

ColorMatrix ColorMatrix::scaleAndBias(std::array<float, 3> scale, std::array<float, 3> bias) {
  ColorMatrix matrix;
  matrix.r = {scale[0], 0, 0, 0};
  matrix.g = {0, scale[1], 0, 0};
  matrix.b = {0, 0, scale[2], 0};
  matrix.bias = {bias[0], bias[1], bias[2], 0};
  return matrix;
}

std::optional<Image> Image::fromFloatImage(FloatImage pixels) {
  if (pixels.width() < 1 || pixels.height() < 1) return std::nullopt;
  auto node = std::make_shared<ImageNode>();
  node->width = pixels.width();
  node->height = pixels.height();
  node->colorSpace = pixels.colorSpace();
  node->operation = op::SourcePixels{std::make_shared<const FloatImage>(std::move(pixels))};
  return Image(std::move(node));
}

std::optional<Image> Image::fromPixelBuffer(std::shared_ptr<const PixelBuffer> buffer, ColorSpace colorSpace) {
  if (buffer == nullptr || !decodableBufferFormat(buffer->formatInfo())) return std::nullopt;
  auto node = std::make_shared<ImageNode>();
  node->width = buffer->width();
  node->height = buffer->height();
  node->colorSpace = std::move(colorSpace);
  node->operation = op::SourceBuffer{std::move(buffer)};
  return Image(std::move(node));
}

Image Image::derived(ImageOperation operation, int width, int height, ColorSpace colorSpace,
                     std::shared_ptr<const ImageNode> background) const {
  auto node = std::make_shared<ImageNode>();
  node->background = std::move(background);
  node->operation = std::move(operation);
  node->width = width;
  node->height = height;
  node->colorSpace = std::move(colorSpace);
  node->input = node_;
  return Image(std::move(node));
}

Image Image::applyingColorMatrix(const ColorMatrix& matrix) const {
  return derived(op::Matrix{matrix}, width(), height(), colorSpace());
}

Image Image::clampingComponents(std::array<float, 4> minimum, std::array<float, 4> maximum) const {
  return derived(op::Clamp{minimum, maximum}, width(), height(), colorSpace());
}

Image Image::applyingGamma(float power) const { return derived(op::Gamma{power}, width(), height(), colorSpace()); }

Image Image::mixing(const Image& background, float amount) const {
  return derived(op::Mix{amount}, width(), height(), colorSpace(), background.node_);
}

std::optional<Image> Image::applyingColorCube(const ColorCubeTable& cube) const {
  if (!cube.isValid()) return std::nullopt;
  return derived(op::Cube{cube}, width(), height(), colorSpace());
}

std::optional<Image> Image::matchingColorSpace(const ColorSpace& target) const {
  auto match = makeColorMatch(colorSpace(), target);
  if (!match) return std::nullopt;
  if (match->identity) return taggedAs(target);
  return derived(op::Match{std::move(*match)}, width(), height(), target);
}

Image Image::taggedAs(ColorSpace space) const { return derived(op::Tag{}, width(), height(), std::move(space)); }

std::optional<Image> Image::resampled(ImageRect source, int outputWidth, int outputHeight, ImageFilter filter) const {
  if (outputWidth < 1 || outputHeight < 1 || outputWidth > kMaximumPixelDimension ||
      outputHeight > kMaximumPixelDimension) {
    return std::nullopt;
  }
  for (const double v : {source.x, source.y, source.width, source.height}) {
    if (!std::isfinite(v) || std::abs(v) > double(kMaximumPixelDimension) * 2) return std::nullopt;
  }
  if (source.width == 0 || source.height == 0) return std::nullopt;
  // A negative extent mirrors: the rectangle runs back from its origin.
  const ResampleAxis x{source.x, source.width / outputWidth};
  const ResampleAxis y{source.y, source.height / outputHeight};
  return derived(op::Resample{x, y, filter}, outputWidth, outputHeight, colorSpace());
}

std::optional<Image> Image::cropped(int x, int y, int cropWidth, int cropHeight) const {
  const int left = std::max(x, 0);
  const int top = std::max(y, 0);
  const long right = std::min(long(x) + cropWidth, long(width()));
  const long bottom = std::min(long(y) + cropHeight, long(height()));
  if (right <= left || bottom <= top) return std::nullopt;
  return resampled({double(left), double(top), double(right - left), double(bottom - top)}, int(right - left),
                   int(bottom - top), ImageFilter::nearest);
}

Image Image::flippedVertically() const {
  return *resampled({0, double(height()), double(width()), -double(height())}, width(), height(), ImageFilter::nearest);
}

std::optional<Image> Image::toneMappedToSDR(std::shared_ptr<const ToneCurve> curve, float sourcePeakNits) const {
  if (curve == nullptr || !std::isfinite(sourcePeakNits) || sourcePeakNits <= 0) return std::nullopt;
  const ColorSpace linear = extendedLinearForm(colorSpace());
  auto toLinear = makeColorMatch(colorSpace(), linear);
  if (!toLinear) return std::nullopt;
  return derived(op::ToneMap{std::move(curve), std::move(*toLinear), lumaWeights(linear.primaries),
                             float(kReferenceWhiteNits), sourcePeakNits},
                 width(), height(), linear);
}

std::optional<Image> Image::toneMappedToSDRHeadroom(std::shared_ptr<const ToneCurve> curve,
                                                    float sourceHeadroom) const {
  if (curve == nullptr || !std::isfinite(sourceHeadroom)) return std::nullopt;
  const ColorSpace linear = extendedLinearForm(colorSpace());
  auto toLinear = makeColorMatch(colorSpace(), linear);
  if (!toLinear) return std::nullopt;
  constexpr float kSDRDisplayNits = 100;
  return derived(op::ToneMap{std::move(curve), std::move(*toLinear), lumaWeights(linear.primaries), kSDRDisplayNits,
                             std::max(sourceHeadroom, 1.0f) * kSDRDisplayNits},
                 width(), height(), linear);
}

}  // namespace qel::platform::image
