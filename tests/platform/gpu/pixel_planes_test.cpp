#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_compute.hpp"
#include "platform/gpu/gpu_pixel_planes.hpp"
#include "platform/gpu/gpu_program.hpp"
#include "platform/gpu/half_float.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "support/gpu_test_context.hpp"

namespace qel::platform::gpu {
namespace {

using testing::GpuTest;

class GpuPixelPlanesTest : public GpuTest {};

std::shared_ptr<PixelBuffer> pixelPlanesBuffer(FourCharCode code, int width, int height) {
  auto made = PixelBuffer::create(code, width, height);
  EXPECT_TRUE(made.has_value());
  return made.value_or(nullptr);
}

// Every plane of each bi-planar depth comes back as the bytes it was given,
// through the texture format of the plane table (rows padded in memory,
// tight in the texture).
TEST_F(GpuPixelPlanesTest, BiPlanarPlanesUploadAsTheirTextureFormats) {
  struct Case {
    FourCharCode code;
    GpuTextureFormat luma;
    GpuTextureFormat chroma;
  };
  const Case cases[] = {
      {fourCC("420v"), GpuTextureFormat::r8, GpuTextureFormat::rg8},
      {fourCC("444f"), GpuTextureFormat::r8, GpuTextureFormat::rg8},
      {fourCC("x420"), GpuTextureFormat::r16, GpuTextureFormat::rg16},
      {fourCC("xf22"), GpuTextureFormat::r16, GpuTextureFormat::rg16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fourCCText(c.code));
    auto buffer = pixelPlanesBuffer(c.code, 10, 6);
    ASSERT_TRUE(buffer);
    for (std::size_t plane = 0; plane < 2; ++plane) {
      for (int y = 0; y < buffer->planeHeight(plane); ++y) {
        auto row = buffer->row(plane, y);
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<std::uint8_t>(i * 7 + y * 31 + plane);
      }
      EXPECT_EQ(planeTextureFormat(c.code, plane), plane == 0 ? c.luma : c.chroma);
      auto texture = uploadPlane(*buffer, plane);
      ASSERT_TRUE(texture.has_value()) << texture.error().message();
      auto bytes = texture->read().value();
      std::size_t at = 0;
      for (int y = 0; y < buffer->planeHeight(plane); ++y) {
        auto row = buffer->row(plane, y);
        ASSERT_EQ(std::memcmp(bytes.data() + at, row.data(), row.size()), 0) << "plane " << plane << " row " << y;
        at += row.size();
      }
    }
  }
  for (FourCharCode packed : {fourCC("2vuy"), fourCC("v210"), fourCC("l10r")}) {
    EXPECT_FALSE(planeTextureFormat(packed, 0).has_value()) << fourCCText(packed);
  }
}

constexpr const char* kPixelPlanesFetchKernel = R"(#version 430 core
layout(local_size_x = 1) in;
layout(binding = 0) uniform sampler2D source;
layout(std430, binding = 0) writeonly buffer Out { vec4 texel; };
void main() { texel = texelFetch(source, ivec2(0, 0), 0); }
)";

TEST_F(GpuPixelPlanesTest, BgraIsFetchedAsRgba) {
  auto buffer = pixelPlanesBuffer(kCVPixelFormatType_32BGRA, 2, 2);
  ASSERT_TRUE(buffer);
  const std::uint8_t bgra[4] = {10, 20, 30, 255};
  std::memcpy(buffer->row(0, 0).data(), bgra, 4);
  auto texture = uploadPlane(*buffer, 0);
  ASSERT_TRUE(texture.has_value());
  auto program = GpuProgram::compileCompute(kPixelPlanesFetchKernel);
  auto out = GpuBuffer::create(16, GpuBufferUsage::gpuWrites);
  ASSERT_TRUE(program.has_value() && out.has_value());
  texture->bindSampler(0);
  out->bindStorage(0);
  ASSERT_TRUE(dispatchCompute(*program, {}).has_value());
  const auto texel = out->readAll<float>().value();
  EXPECT_FLOAT_EQ(texel[0], 30.0f / 255.0f);
  EXPECT_FLOAT_EQ(texel[1], 20.0f / 255.0f);
  EXPECT_FLOAT_EQ(texel[2], 10.0f / 255.0f);
}

constexpr const char* kPixelPlanesGradientKernel = R"(#version 430 core
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0, rgba16f) uniform writeonly image2D target;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  imageStore(target, p, vec4(float(p.x) * 0.25, float(p.y) * 0.5, -1.5, 1.0));
}
)";

// A rendered picture keeps its bytes on the GPU until asked; then they are
// the texture's half floats, read once.
TEST_F(GpuPixelPlanesTest, RenderedPictureIsReadBackOnlyWhenAsked) {
  constexpr int width = 12, height = 6;
  auto queue = GpuCommandQueue::createOnCallingThread(context());
  auto buffer = pixelPlanesBuffer(kCVPixelFormatType_64RGBAHalf, width, height);
  auto texture = GpuTexture::create(GpuTextureFormat::rgba16f, width, height);
  auto program = GpuProgram::compileCompute(kPixelPlanesGradientKernel);
  ASSERT_TRUE(buffer && texture.has_value() && program.has_value());
  auto shared = std::make_shared<GpuTexture>(std::move(*texture));
  auto commands = queue->makeCommandBuffer();
  auto kernel = std::make_shared<GpuProgram>(std::move(*program));
  commands->addCommand([shared, kernel] {
    shared->bindImage(0, GpuImageAccess::writeOnly);
    return dispatchComputeCovering(*kernel, width, height);
  });
  auto picture = GpuRenderedPicture::create(buffer, shared, commands);
  EXPECT_FALSE(picture->pixels().has_value()) << "never committed";
  commands->commit();
  EXPECT_FALSE(picture->isReadBack());
  auto pixels = picture->pixels();
  ASSERT_TRUE(pixels.has_value()) << pixels.error().message();
  EXPECT_TRUE(picture->isReadBack());
  for (int y = 0; y < height; ++y) {
    const auto* halves = reinterpret_cast<const std::uint16_t*>((*pixels)->row(0, y).data());
    for (int x = 0; x < width; ++x) {
      ASSERT_EQ(halfToFloat(halves[x * 4 + 0]), x * 0.25f);
      ASSERT_EQ(halfToFloat(halves[x * 4 + 1]), y * 0.5f);
      ASSERT_EQ(halfToFloat(halves[x * 4 + 2]), -1.5f);
    }
  }
  auto wrong = pixelPlanesBuffer(kCVPixelFormatType_64RGBAHalf, width + 1, height);
  EXPECT_FALSE(readTextureInto(*shared, *wrong).has_value());
}

}  // namespace
}  // namespace qel::platform::gpu
