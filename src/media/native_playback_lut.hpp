// One user LUT as an operation of the image layer: the colour cube of the
// parsed .cube file, and the knowledge of which encoding the LUT expects
// its input in and how to bring a graded picture back into the working
// space (extended linear sRGB, relative light 1 = SDR white).
//
// The on-screen renderer's image path calls gradedImage() and apply(); the
// output grader uses gradedImage() when the managed GPU path fails.
//
// The colour cube of the image layer is a stateless operation on immutable
// images, so unlike a filter object with an input slot it needs no lock:
// one LUT serves any number of threads at once.
//
// Thread note: immutable after construction; any thread.
#pragma once

#include <memory>
#include <optional>

#include "color/cube_lut.hpp"
#include "color/video_color_signal.hpp"
#include "core/codec_vocabulary.hpp"
#include "platform/image/image.hpp"
#include "platform/media/color_space.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"

namespace qel::media {

// The colour-space argument of gradedImage: absent (std::nullopt), present
// but none (an empty inner optional), or a space.
using GradingColorSpaceArgument = std::optional<std::optional<platform::ColorSpace>>;

// Building blocks of the grading recipes.
namespace NativeGrading {

// The working space of the layer's users.
const platform::ColorSpace& extendedLinearSRGB();
const platform::ColorSpace& itur709();
// The space of BT.709 primaries, transfer and matrix tags.
const platform::ColorSpace& defaultColorSpace();

platform::image::Image colorMatrix(const platform::image::Image& image, std::array<float, 3> scale,
                                   std::array<float, 3> bias);
// R, G and B into [0, maximum]; alpha unbounded.
platform::image::Image clampComponents(const platform::image::Image& image, float maximum);
platform::image::Image scaledClampedPower(const platform::image::Image& image, float scale, float exponent);
// sign(v) × |v|^exponent per colour channel, built from the primitives:
// the positive part and the negated negative part mixed half and half, then
// doubled.
platform::image::Image signedPower(const platform::image::Image& image, float exponent);

// The space pictures of a contract are read in (`assumed` flags as the
// colour detection reports them).
platform::ColorSpace colorSpace(const color::VideoColorDetection& detection, bool prefersSignalColorSpace);
// The space the contract's colour attachments describe (with a 2.4 gamma
// level for gamma 2.4); none when they describe none.
std::optional<platform::ColorSpace> attachmentColorSpace(const core::VideoColorContract& contract);

}  // namespace NativeGrading

class NativePlaybackLUT {
 public:
  // A cube of an invalid size or sample count grades nothing (apply gives none).
  explicit NativePlaybackLUT(color::CubeLUT cube);

  const color::CubeLUT& cube() const { return cube_; }

  // `image` in the working space. The LUT reads the image encoded in
  // `colorSpace`, or, without one, extended linear sRGB with a pure 1/2.4
  // power; the domain is normalised to [0, 1] and clamped, except with a
  // given space and a domain of exactly 0 to 1. None when a step fails.
  std::optional<platform::image::Image> apply(const platform::image::Image& image,
                                              const std::optional<platform::ColorSpace>& colorSpace) const;

  // The buffer graded, in the working space (or as the LUT's output codes
  // when the argument is absent or the input had to be decoded raw).
  std::optional<platform::image::Image> gradedImage(std::shared_ptr<const platform::PixelBuffer> buffer,
                                                    bool prefersSignalColorSpace,
                                                    const GradingColorSpaceArgument& colorSpace) const;

 private:
  color::CubeLUT cube_;
  platform::image::ColorCubeTable table_;
};

}  // namespace qel::media
