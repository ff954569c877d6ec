// The reference evaluator of the image layer: runs an image's recipe on the
// CPU in float, one operation at a time. The GPU evaluator is held against
// it in tests; stills and fallbacks that need no GPU use it directly.
//
// Thread note: stateless; any thread, several at a time.
#pragma once

#include <optional>

#include "platform/image/float_image.hpp"
#include "platform/image/image.hpp"
#include "platform/media/color_space.hpp"
#include "platform/media/pixel_buffer_fwd.hpp"
#include "platform/media/rgba8_image.hpp"

namespace qel::platform::image {

namespace CpuImageRenderer {

// The image's pixels, encoded in its own colour space. None when the
// picture is beyond the size limits.
std::optional<FloatImage> render(const Image& image);
std::optional<FloatImage> render(const ImageNode& node);

// The image matched into `outputSpace` and written into a 'BGRA' (values
// clamped to [0, 1], rounded to 8 bits) or 'RGhA' (half floats, unclamped)
// buffer of the image's size. False for another format or size, or when the
// match is impossible; the buffer is then unchanged.
bool renderToPixelBuffer(const Image& image, PixelBuffer& buffer, const ColorSpace& outputSpace);

// The image matched into sRGB, clamped and rounded to 8 bits per channel.
std::optional<Rgba8Image> renderToRgba8(const Image& image);

}  // namespace CpuImageRenderer

// The rounding of float components to 8 bits that both evaluators use.
std::uint8_t quantizeUnit8(float value);

// The output stage both evaluators share: pixels already matched into the
// output space written into a 'BGRA' or 'RGhA' buffer of their size (false
// otherwise), or as an 8-bit picture tagged with their space.
bool storeInPixelBuffer(const FloatImage& pixels, PixelBuffer& buffer);
std::optional<Rgba8Image> storeAsRgba8(const FloatImage& pixels);

}  // namespace qel::platform::image
