#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_compute.hpp"
#include "platform/gpu/gpu_framebuffer.hpp"
#include "platform/gpu/gpu_program.hpp"
#include "platform/gpu/gpu_texture.hpp"
#include "platform/gpu/half_float.hpp"
#include "support/gpu_test_context.hpp"

namespace qel::platform::gpu {
namespace {

using testing::GpuTest;

class GpuTextureTest : public GpuTest {};

// Pixel bytes that survive the format unchanged: any bits for integer and
// normalised formats, ordinary finite numbers for float formats (a driver
// may canonicalise NaNs).
std::vector<std::byte> patternFor(GpuTextureFormat format, std::size_t bytes) {
  std::vector<std::byte> data(bytes);
  const auto kind = textureFormatTraits(format).sampleKind;
  const bool half =
      format == GpuTextureFormat::r16f || format == GpuTextureFormat::rg16f || format == GpuTextureFormat::rgba16f;
  if (kind != GpuSampleKind::floating) {
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::byte>((i * 37 + 11) & 0xFF);
  } else if (half) {
    for (std::size_t i = 0; i < bytes / 2; ++i) {
      const auto value = floatToHalf(static_cast<float>(i) * 0.375f - 20.0f);
      std::memcpy(&data[i * 2], &value, 2);
    }
  } else {
    for (std::size_t i = 0; i < bytes / 4; ++i) {
      const float value = static_cast<float>(i) * -1.4f + 3.0e5f;
      std::memcpy(&data[i * 4], &value, 4);
    }
  }
  return data;
}

class GpuTextureRoundTripTest : public GpuTest, public ::testing::WithParamInterface<GpuTextureFormat> {};

TEST_P(GpuTextureRoundTripTest, UploadThenReadBackGivesTheSameBytes) {
  constexpr std::uint32_t width = 5;  // odd, so tight rows are not 4-byte aligned
  constexpr std::uint32_t height = 3;
  auto texture = GpuTexture::create(GetParam(), width, height);
  ASSERT_TRUE(texture.has_value()) << texture.error().message();
  const auto pixels = patternFor(GetParam(), texture->byteCount());
  ASSERT_TRUE(texture->upload(pixels).has_value());
  EXPECT_EQ(texture->read(), pixels);

  // The same image from rows padded by two pixels, as pixel buffers hold them.
  const std::size_t pixelBytes = textureFormatTraits(GetParam()).bytesPerPixel;
  const std::size_t rowBytes = width * pixelBytes;
  const std::size_t stride = rowBytes + 2 * pixelBytes;
  std::vector<std::byte> padded(stride * height, std::byte{0x5A});
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(&padded[y * stride], &pixels[y * rowBytes], rowBytes);
  }
  auto strided = GpuTexture::create(GetParam(), width, height);
  ASSERT_TRUE(strided.has_value());
  ASSERT_TRUE(strided->upload(padded, stride).has_value());
  EXPECT_EQ(strided->read(), pixels);
}

INSTANTIATE_TEST_SUITE_P(AllFormats, GpuTextureRoundTripTest,
                         ::testing::Values(GpuTextureFormat::r8, GpuTextureFormat::rg8, GpuTextureFormat::rgba8,
                                           GpuTextureFormat::r16, GpuTextureFormat::rg16, GpuTextureFormat::rgba16,
                                           GpuTextureFormat::r16f, GpuTextureFormat::rg16f, GpuTextureFormat::rgba16f,
                                           GpuTextureFormat::r32f, GpuTextureFormat::rg32f, GpuTextureFormat::rgba32f,
                                           GpuTextureFormat::r32ui, GpuTextureFormat::rg32ui,
                                           GpuTextureFormat::rgba32ui, GpuTextureFormat::rgb10a2),
                         [](const auto& info) { return std::string{textureFormatTraits(info.param).glslImageFormat}; });

TEST_F(GpuTextureTest, Rgba16fHoldsHalfValuesExactly) {
  const std::vector<float> values{0.0f, -0.0f, 1.0f, 0.5f, 65504.0f, -2.0f, 0.099975586f, 6.1035156e-05f};
  std::vector<std::uint16_t> halves;
  for (float value : values) halves.push_back(floatToHalf(value));
  auto texture = GpuTexture::create(GpuTextureFormat::rgba16f, 2, 1);
  ASSERT_TRUE(texture.has_value());
  ASSERT_TRUE(texture->upload(halves).has_value());
  const auto back = texture->readAs<std::uint16_t>();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, halves);
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(halfToFloat((*back)[i]), values[i]) << "at " << i;
}

TEST_F(GpuTextureTest, ComputeShaderStoresIntoImages) {
  constexpr std::uint32_t width = 7;
  constexpr std::uint32_t height = 5;
  auto program = GpuProgram::compileCompute(R"(#version 430 core
layout(local_size_x = 4, local_size_y = 4) in;
layout(binding = 0, rgba32ui) writeonly uniform uimage2D integers;
layout(binding = 1, rgba16f) writeonly uniform image2D halves;
uniform uvec2 size;
void main() {
  uvec2 p = gl_GlobalInvocationID.xy;
  if (any(greaterThanEqual(p, size))) return;
  imageStore(integers, ivec2(p), uvec4(p.x, p.y, p.x * p.y, 0xFFFFFFFFu));
  imageStore(halves, ivec2(p), vec4(float(p.x) * 0.5, -float(p.y), 1024.0, 0.25));
}
)");
  ASSERT_TRUE(program.has_value()) << program.error().message();
  auto integers = GpuTexture::create(GpuTextureFormat::rgba32ui, width, height);
  auto halves = GpuTexture::create(GpuTextureFormat::rgba16f, width, height);
  ASSERT_TRUE(integers.has_value() && halves.has_value());
  integers->bindImage(0, GpuImageAccess::writeOnly);
  halves->bindImage(1, GpuImageAccess::writeOnly);
  program->setUniform("size", std::array<std::uint32_t, 2>{width, height});
  ASSERT_TRUE(dispatchComputeCovering(*program, width, height).has_value());

  const auto words = integers->readAs<std::uint32_t>();
  const auto halfWords = halves->readAs<std::uint16_t>();
  ASSERT_TRUE(words.has_value() && halfWords.has_value());
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t at = (y * width + x) * 4;
      EXPECT_EQ((std::array{(*words)[at], (*words)[at + 1], (*words)[at + 2], (*words)[at + 3]}),
                (std::array<std::uint32_t, 4>{x, y, x * y, 0xFFFFFFFFu}));
      EXPECT_EQ((std::array{(*halfWords)[at], (*halfWords)[at + 1], (*halfWords)[at + 2], (*halfWords)[at + 3]}),
                (std::array{floatToHalf(static_cast<float>(x) * 0.5f), floatToHalf(-static_cast<float>(y)),
                            floatToHalf(1024.0f), floatToHalf(0.25f)}));
    }
  }
}

// Reading through a sampler (normalised) and through an image (integer),
// writing the results to a storage buffer.
TEST_F(GpuTextureTest, ComputeShaderReadsSampledAndLoadedTexels) {
  auto program = GpuProgram::compileCompute(R"(#version 430 core
layout(local_size_x = 4) in;
layout(binding = 0) uniform sampler2D colours;
layout(binding = 1, r32ui) readonly uniform uimage2D counts;
layout(std430, binding = 0) writeonly buffer Out { uint outputs[]; };
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.x, 0);
  uvec4 colour = uvec4(floor(texelFetch(colours, p, 0) * 255.0 + 0.5));
  outputs[p.x] = (colour.r << 24) | (colour.g << 16) | (colour.b << 8) | colour.a;
  outputs[4 + p.x] = imageLoad(counts, p).r + 1u;
}
)");
  ASSERT_TRUE(program.has_value()) << program.error().message();
  auto colours = GpuTexture::create(GpuTextureFormat::rgba8, 4, 1);
  auto counts = GpuTexture::create(GpuTextureFormat::r32ui, 4, 1);
  auto out = GpuBuffer::create(8 * sizeof(std::uint32_t), GpuBufferUsage::gpuWrites);
  ASSERT_TRUE(colours.has_value() && counts.has_value() && out.has_value());
  ASSERT_TRUE(
      colours->upload(std::vector<std::uint8_t>{0, 1, 2, 3, 127, 128, 129, 130, 252, 253, 254, 255, 16, 235, 64, 0})
          .has_value());
  ASSERT_TRUE(counts->upload(std::vector<std::uint32_t>{0, 41, 0xFFFFFFFEu, 1000000}).has_value());
  colours->bindSampler(0);
  counts->bindImage(1, GpuImageAccess::readOnly);
  out->bindStorage(0);
  ASSERT_TRUE(dispatchCompute(*program, {1, 1, 1}).has_value());
  EXPECT_EQ(out->readAll<std::uint32_t>(), (std::vector<std::uint32_t>{0x00010203u, 0x7F808182u, 0xFCFDFEFFu,
                                                                       0x10EB4000u, 1, 42, 0xFFFFFFFFu, 1000001}));
}

TEST_F(GpuTextureTest, FragmentProgramDrawsIntoATexture) {
  auto program = GpuProgram::compileGraphics(kFullscreenTriangleVertexShader, R"(#version 430 core
in vec2 uv;
out vec4 colour;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  colour = vec4(float(p.x) / 255.0, float(p.y) / 255.0, uv.x, uv.y);
}
)");
  ASSERT_TRUE(program.has_value()) << program.error().message();
  auto target = GpuTexture::create(GpuTextureFormat::rgba8, 4, 2);
  ASSERT_TRUE(target.has_value());
  auto framebuffer = GpuFramebuffer::create(*target);
  ASSERT_TRUE(framebuffer.has_value()) << framebuffer.error().message();
  ASSERT_TRUE(drawFullscreenTriangle(*program, *framebuffer).has_value());

  const auto pixels = target->readAs<std::uint8_t>();
  ASSERT_TRUE(pixels.has_value());
  // uv at pixel centres: (x + 0.5) / 4 and (y + 0.5) / 2, times 255, rounded.
  const std::array<std::uint8_t, 4> uvX{32, 96, 159, 223};
  const std::array<std::uint8_t, 2> uvY{64, 191};
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      const std::size_t at = (y * 4 + x) * 4;
      EXPECT_EQ(
          (std::array{(*pixels)[at], (*pixels)[at + 1], (*pixels)[at + 2], (*pixels)[at + 3]}),
          (std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), uvX[x], uvY[y]}))
          << "at " << x << "," << y;
    }
  }
}

TEST_F(GpuTextureTest, RejectsUnusableSizesAndPixelData) {
  EXPECT_EQ(GpuTexture::create(GpuTextureFormat::rgba8, 0, 4).error().kind, GpuErrorKind::invalidArgument);
  EXPECT_EQ(GpuTexture::create(GpuTextureFormat::rgba8, 4, 70000).error().kind, GpuErrorKind::invalidArgument);
  auto texture = GpuTexture::create(GpuTextureFormat::rgba16, 3, 2);
  ASSERT_TRUE(texture.has_value());
  EXPECT_EQ(texture->byteCount(), 48u);
  const std::vector<std::uint16_t> tight(24, 7);
  EXPECT_EQ(texture->upload(std::span{tight}.first(23)).error().kind, GpuErrorKind::invalidArgument);
  EXPECT_EQ(texture->upload(tight, 20).error().kind, GpuErrorKind::invalidArgument);  // not whole pixels
  EXPECT_EQ(texture->upload(tight, 16).error().kind, GpuErrorKind::invalidArgument);  // shorter than a row
  // Rows 32 bytes apart: the last row needs only its own 24 bytes, 56 in all.
  const std::vector<std::uint16_t> strided(28, 7);
  EXPECT_EQ(texture->upload(std::span{strided}.first(27), 32).error().kind, GpuErrorKind::invalidArgument);
  EXPECT_TRUE(texture->upload(strided, 32).has_value());
  EXPECT_TRUE(texture->upload(tight).has_value());
}

}  // namespace
}  // namespace qel::platform::gpu
