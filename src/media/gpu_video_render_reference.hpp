// The CPU reference of the video renderer's shaders, in double precision:
// Y'CbCr decoding, chroma siting, the presentation transfer codes 0 to 7
// and the colour-managed RGB path. The authority the GPU output is tested
// against; the steps mirror resources/shaders/media/video_render.glsl.
//
// Thread note: pure functions, safe on any thread.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <vector>

#include "media/gpu_video_render_params.hpp"

namespace qel::platform {
class PixelBuffer;
}

namespace qel::media::GpuVideoRenderReference {

using Colour = std::array<double, 3>;

// Code values of a Y'CbCr picture, chroma at its own resolution.
struct YCbCrCodes {
  int width = 0;
  int height = 0;
  int chromaWidth = 0;
  int chromaHeight = 0;
  std::vector<double> luma;
  std::vector<double> cb;
  std::vector<double> cr;
};

// The codes of a bi-planar, '2vuy', 'yuvf' or 'v210' buffer. Errors: a text
// naming an unsupported format.
std::expected<YCbCrCodes, std::string> codes(const platform::PixelBuffer& buffer);

// Code values to non-linear R'G'B' by the matrix and range of the block.
Colour yCbCrToRGB(const ConvertParamsStruct& params, double y, double cb, double cr);
// Non-linear source colour as the transfer code asks for it.
Colour present(const ConvertParamsStruct& params, const Colour& encoded);

// The colour the fused and converted paths draw at luma pixel (x, y) of a
// picture drawn at its own size.
Colour yCbCrPixel(const ConvertParamsStruct& params, const YCbCrCodes& codes, int x, int y);
// The colour-managed RGB quad's colour of one source pixel (0...1 values).
Colour rgbPixel(const ConvertParamsStruct& params, const std::array<double, 4>& rgba, bool premultiplied);

}  // namespace qel::media::GpuVideoRenderReference
