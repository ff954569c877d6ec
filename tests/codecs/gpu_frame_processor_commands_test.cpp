#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "codecs/frame_conversion_kernels.hpp"
#include "codecs/gpu_frame_processor.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_texture.hpp"
#include "platform/gpu/gpu_transient_textures.hpp"
#include "support/gpu_test_context.hpp"

namespace qel::codecs {
namespace {

namespace gpu = platform::gpu;

class GpuFrameProcessorCommandsTest : public gpu::testing::GpuTest {};

// The reduction encoded into a command buffer gives the two reference
// passes, for an even ratio, an uneven one and chroma-sited axes.
TEST_F(GpuFrameProcessorCommandsTest, ReduceMatchesTheReferencePasses) {
  struct Case {
    int sourceWidth, sourceHeight, width, height;
    double factorX, factorY, siteY;
  };
  const Case cases[] = {{64, 36, 32, 18, 1, 1, 0}, {96, 54, 40, 22, 1, 1, 0}, {64, 36, 16, 18, 2, 2, 0.5}};
  auto processor =
      GpuFrameProcessor::create(GpuFrameProcessor::Options{GpuFrameProcessor::Backend::cpu, nullptr, std::nullopt});
  ASSERT_TRUE(processor.has_value());
  auto queue = gpu::GpuCommandQueue::createOnCallingThread(context());
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sourceWidth << "x" << c.sourceHeight << " -> " << c.width << "x" << c.height);
    KernelImage source = KernelImage::makeFloats(c.sourceWidth, c.sourceHeight, 4);
    for (std::size_t i = 0; i < source.floats.size(); ++i) source.floats[i] = std::sin(static_cast<float>(i) * 0.37f);
    const auto h =
        GpuFrameProcessor::resampleAxis(c.sourceWidth, c.width / c.factorX, c.sourceWidth, 1, c.factorX, 0, 0);
    const auto v =
        GpuFrameProcessor::resampleAxis(c.sourceHeight, c.height / c.factorY, c.sourceHeight, 1, c.factorY, 0, c.siteY);
    const int outWidth = static_cast<int>(c.width / c.factorX), outHeight = static_cast<int>(c.height / c.factorY);

    auto buffer = queue->makeCommandBuffer();
    auto in = (*processor)->transientTexture(gpu::GpuTextureFormat::rgba32f, c.sourceWidth, c.sourceHeight, *buffer);
    auto out = (*processor)->transientTexture(gpu::GpuTextureFormat::rgba32f, outWidth, outHeight, *buffer);
    ASSERT_TRUE(in && out);
    buffer->addCommand([&, lease = *in]() -> std::expected<void, gpu::GpuError> {
      auto texture = lease->texture();
      if (!texture) return std::unexpected(texture.error());
      return (*texture)->upload(source.floats);
    });
    ASSERT_TRUE((*processor)->reduce(*in, *out, h, v, *buffer));
    std::vector<float> result;
    buffer->addCommand([&, lease = *out]() -> std::expected<void, gpu::GpuError> {
      auto values = (*lease->texture())->readAs<float>();
      if (!values) return std::unexpected(values.error());
      result = *values;
      return {};
    });
    buffer->commit();
    buffer->waitUntilCompleted();
    ASSERT_EQ(buffer->status(), gpu::GpuCommandBufferStatus::completed) << buffer->error()->message();
    const KernelImage across = resampleReference(source, outWidth, c.sourceHeight, h, false);
    const KernelImage expected = resampleReference(across, outWidth, outHeight, v, true);
    ASSERT_EQ(result.size(), expected.floats.size());
    for (std::size_t i = 0; i < result.size(); ++i) ASSERT_NEAR(result[i], expected.floats[i], 1e-5f) << "at " << i;
  }
  auto buffer = queue->makeCommandBuffer();
  auto wrongFormat = (*processor)->transientTexture(gpu::GpuTextureFormat::rgba16f, 8, 8, *buffer);
  auto in = (*processor)->transientTexture(gpu::GpuTextureFormat::rgba32f, 16, 16, *buffer);
  EXPECT_FALSE((*processor)->reduce(*in, *wrongFormat, {}, {}, *buffer)) << "the destination must be RGBA32F";
  EXPECT_FALSE((*processor)->transientTexture(gpu::GpuTextureFormat::rgba32f, 0, 8, *buffer).has_value());
}

}  // namespace
}  // namespace qel::codecs
