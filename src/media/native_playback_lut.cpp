#include "media/native_playback_lut.hpp"

#include <cfloat>
#include <utility>

#include "color/gpu/bt2390_tone_map.hpp"
#include "color/core_video_color_metadata.hpp"
#include "color/video_display_color_space.hpp"
#include "media/bt2390_image_tone_curve.hpp"
#include "platform/media/attachment_dictionary.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/media/pixel_buffer_attachments.hpp"

namespace qel::media {
namespace {

using platform::ColorSpace;
using platform::image::Image;

ColorSpace nativeGradingNamed(std::string_view name) { return *ColorSpace::named(name); }

bool nativeGradingIsHDRTransfer(core::VTTransferFunction transfer) {
  return transfer == core::VTTransferFunction::pq || transfer == core::VTTransferFunction::hlg;
}

// The cube's samples as the image layer's table, without copying them: a
// copy of the LUT (which shares the samples' storage) is kept alive by the
// table itself, so images made from it may outlive this object.
platform::image::ColorCubeTable nativeGradingTable(const color::CubeLUT& cube) {
  if (cube.size < 2 || cube.size > 256) return {};
  const auto holder = std::make_shared<const color::CubeLUT>(cube);
  const auto table = platform::image::ColorCubeTable{
      int(cube.size), std::shared_ptr<const std::vector<float>>(holder, &holder->data.view())};
  return table.isValid() ? table : platform::image::ColorCubeTable{};
}

// The source peak for the HDR-to-SDR map: the mastering peak when the
// buffer states one, else the BT.2390 default.
float nativeGradingPeak(const platform::PixelBuffer& buffer) {
  const auto mastering = color::MasteringDisplayInfo::fromPixelBuffer(buffer);
  return color::BT2390ToneMap::sourcePeakNits(mastering ? std::optional(mastering->maxLuminance) : std::nullopt);
}

}  // namespace

namespace NativeGrading {

const ColorSpace& extendedLinearSRGB() {
  static const ColorSpace space = nativeGradingNamed(platform::kCGColorSpaceExtendedLinearSRGB);
  return space;
}

const ColorSpace& itur709() {
  static const ColorSpace space = nativeGradingNamed(platform::kCGColorSpaceITUR_709);
  return space;
}

const ColorSpace& defaultColorSpace() {
  static const ColorSpace space = [] {
    const core::VideoColorContract rec709{core::VTColorPrimaries::bt709, core::VTTransferFunction::bt709,
                                          core::VTMatrixCoefficients::bt709, core::SignalRange::video};
    if (auto fromTags = attachmentColorSpace(rec709)) return *fromTags;
    return color::VideoDisplayColorSpace::colorSpace(rec709).value_or(itur709());
  }();
  return space;
}

Image colorMatrix(const Image& image, std::array<float, 3> scale, std::array<float, 3> bias) {
  return image.applyingColorMatrix(platform::image::ColorMatrix::scaleAndBias(scale, bias));
}

Image clampComponents(const Image& image, float maximum) {
  return image.clampingComponents({0, 0, 0, -FLT_MAX}, {maximum, maximum, maximum, FLT_MAX});
}

Image scaledClampedPower(const Image& image, float scale, float exponent) {
  return clampComponents(colorMatrix(image, {scale, scale, scale}, {0, 0, 0}), FLT_MAX).applyingGamma(exponent);
}

Image signedPower(const Image& image, float exponent) {
  const Image positive = scaledClampedPower(image, 1, exponent);
  const Image negative = colorMatrix(scaledClampedPower(image, -1, exponent), {-1, -1, -1}, {0, 0, 0});
  return colorMatrix(positive.mixing(negative, 0.5f), {2, 2, 2}, {0, 0, 0});
}

std::optional<ColorSpace> attachmentColorSpace(const core::VideoColorContract& contract) {
  platform::AttachmentDictionary tags;
  tags.set(platform::kCVImageBufferColorPrimariesKey, std::string(color::cvColorPrimaries(contract.primaries)));
  tags.set(platform::kCVImageBufferTransferFunctionKey, std::string(color::cvTransferFunction(contract.transfer)));
  tags.set(platform::kCVImageBufferYCbCrMatrixKey, std::string(color::cvYCbCrMatrix(contract.matrix)));
  if (contract.transfer == core::VTTransferFunction::gamma24) tags.set(platform::kCVImageBufferGammaLevelKey, 2.4);
  return ColorSpace::fromAttachments(tags);
}

ColorSpace colorSpace(const color::VideoColorDetection& detection, bool prefersSignalColorSpace) {
  const core::VideoColorContract& contract = detection.contract;
  using core::VTColorPrimaries;
  using core::VTMatrixCoefficients;
  using core::VTTransferFunction;
  if (detection.assumedPrimaries && detection.assumedTransfer && contract.matrix == VTMatrixCoefficients::bt709) {
    return defaultColorSpace();
  }
  if (contract.primaries == VTColorPrimaries::bt709 && contract.transfer == VTTransferFunction::pq) {
    return nativeGradingNamed(platform::kCGColorSpaceITUR_709_PQ);
  }
  if (contract.primaries == VTColorPrimaries::bt709 && contract.transfer == VTTransferFunction::hlg) {
    return nativeGradingNamed(platform::kCGColorSpaceITUR_709_HLG);
  }
  if (prefersSignalColorSpace || nativeGradingIsHDRTransfer(contract.transfer)) {
    if (auto space = color::VideoDisplayColorSpace::colorSpace(contract)) return *space;
  }
  if (contract.primaries == VTColorPrimaries::bt709 && contract.transfer == VTTransferFunction::bt709 &&
      contract.matrix == VTMatrixCoefficients::bt709) {
    return defaultColorSpace();
  }
  if (auto space = attachmentColorSpace(contract)) return *space;
  return color::VideoDisplayColorSpace::colorSpace(contract).value_or(defaultColorSpace());
}

}  // namespace NativeGrading

NativePlaybackLUT::NativePlaybackLUT(color::CubeLUT cube) : cube_(std::move(cube)), table_(nativeGradingTable(cube_)) {}

std::optional<Image> NativePlaybackLUT::apply(const Image& image, const std::optional<ColorSpace>& colorSpace) const {
  using namespace NativeGrading;
  auto encoded = image.matchingColorSpace(colorSpace.value_or(extendedLinearSRGB()));
  if (!encoded) return std::nullopt;
  Image input = colorSpace ? *encoded : signedPower(*encoded, 0.41666666f);

  const bool unitDomain =
      cube_.domainMin == std::array<float, 3>{0, 0, 0} && cube_.domainMax == std::array<float, 3>{1, 1, 1};
  if (!(colorSpace && unitDomain)) {
    std::array<float, 3> scale{};
    std::array<float, 3> bias{};
    for (std::size_t c = 0; c < 3; ++c) {
      const float span = cube_.domainMax[c] - cube_.domainMin[c];
      scale[c] = 1 / span;
      bias[c] = -cube_.domainMin[c] / span;
    }
    input = clampComponents(NativeGrading::colorMatrix(input, scale, bias), 1);
  }
  return input.applyingColorCube(table_);
}

std::optional<Image> NativePlaybackLUT::gradedImage(std::shared_ptr<const platform::PixelBuffer> buffer,
                                                    bool prefersSignalColorSpace,
                                                    const GradingColorSpaceArgument& colorSpaceArgument) const {
  using namespace NativeGrading;
  if (buffer == nullptr) return std::nullopt;
  const auto detection = color::VideoColorDetection::fromPixelBuffer(*buffer);
  const bool argumentAbsent = !colorSpaceArgument.has_value();

  ColorSpace source;
  bool hdr = false;
  bool raw = false;
  std::optional<Image> input;
  if (colorSpaceArgument && *colorSpaceArgument) {
    source = **colorSpaceArgument;
    hdr = source.usesITUR2100TF();
  } else if (auto own = color::VideoColorSignal::colorSpace(*buffer)) {
    source = std::move(*own);
    hdr = source.usesITUR2100TF();
  } else {
    hdr = nativeGradingIsHDRTransfer(detection.contract.transfer);
    source = NativeGrading::colorSpace(detection, argumentAbsent ? false : prefersSignalColorSpace);
    if (argumentAbsent && detection.contract.transfer == core::VTTransferFunction::bt709 &&
        detection.contract.primaries != core::VTColorPrimaries::bt709) {
      // A zero-black BT.1886 decode of the codes as they are, declared to
      // be linear light of the source's primaries.
      auto codes = Image::fromPixelBuffer(buffer, source);
      if (!codes) return std::nullopt;
      auto linear = signedPower(*codes, 2.4f).taggedAs(platform::image::extendedLinearForm(source));
      input = linear.matchingColorSpace(extendedLinearSRGB());
      if (!input) return std::nullopt;
      raw = true;
    }
  }

  if (!input) {
    auto decoded = Image::fromPixelBuffer(buffer, source);
    if (!decoded) return std::nullopt;
    if (hdr) {
      decoded = decoded->toneMappedToSDR(bt2390ImageToneCurve(), nativeGradingPeak(*buffer));
      if (!decoded) return std::nullopt;
    }
    input = decoded->matchingColorSpace(extendedLinearSRGB());
    if (!input) return std::nullopt;
  }

  std::optional<ColorSpace> lutSpace;
  if (source == defaultColorSpace() || source == itur709()) {
    if (!hdr) lutSpace = source;
  } else if (!hdr && !argumentAbsent && !raw) {
    lutSpace = source;
  }

  auto result = apply(*input, lutSpace);
  if (!result) {
    if (!argumentAbsent) return input;
    return std::nullopt;
  }
  if (argumentAbsent || raw) return result;
  std::optional<Image> working;
  if (hdr) {
    working = signedPower(*result, 2.4f).taggedAs(extendedLinearSRGB());
  } else {
    working = result->taggedAs(source).matchingColorSpace(extendedLinearSRGB());
  }
  return working ? working : input;
}

}  // namespace qel::media
