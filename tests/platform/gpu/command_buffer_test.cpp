#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_compute.hpp"
#include "platform/gpu/gpu_program.hpp"
#include "platform/gpu/gpu_texture.hpp"
#include "platform/gpu/gpu_texture_3d.hpp"
#include "platform/gpu/gpu_transient_textures.hpp"
#include "support/gpu_test_context.hpp"

namespace qel::platform::gpu {
namespace {

using testing::GpuTest;

class GpuCommandBufferTest : public GpuTest {};

std::expected<void, GpuError> commandBufferOk() { return {}; }

// Writes `value` into every texel of an r32f image: real GPU work whose
// result is only visible after the fence.
constexpr const char* kCommandBufferFillKernel = R"(#version 430 core
layout(local_size_x = 8, local_size_y = 8) in;
layout(binding = 0, r32f) uniform writeonly image2D target;
uniform float value;
void main() { imageStore(target, ivec2(gl_GlobalInvocationID.xy), vec4(value)); }
)";

TEST_F(GpuCommandBufferTest, CallingThreadQueueRunsCommandsInOrderThenHandlersWithStatus) {
  auto queue = GpuCommandQueue::createOnCallingThread(context());
  std::vector<std::string> trace;
  auto buffer = queue->makeCommandBuffer();
  buffer->addCommand([&] {
    trace.push_back("first");
    return commandBufferOk();
  });
  buffer->addCommand([&] {
    trace.push_back("second");
    return commandBufferOk();
  });
  buffer->addCompletedHandler([&](const GpuCommandBuffer& done) {
    trace.push_back(done.status() == GpuCommandBufferStatus::completed ? "handler completed" : "handler other");
  });
  buffer->addCompletedHandler([&](const GpuCommandBuffer&) { trace.push_back("handler two"); });
  EXPECT_TRUE(trace.empty()) << "recording runs nothing";
  EXPECT_EQ(buffer->status(), GpuCommandBufferStatus::notCommitted);

  buffer->commit();
  buffer->commit();  // a second commit does nothing
  buffer->waitUntilCompleted();
  EXPECT_EQ(trace, (std::vector<std::string>{"first", "second", "handler completed", "handler two"}));
  EXPECT_EQ(buffer->status(), GpuCommandBufferStatus::completed);
  EXPECT_FALSE(buffer->error().has_value());
}

TEST_F(GpuCommandBufferTest, UncommittedBufferRunsNothingAndWaitReturns) {
  auto queue = GpuCommandQueue::createOnCallingThread(context());
  bool ran = false;
  {
    auto buffer = queue->makeCommandBuffer();
    buffer->addCommand([&] {
      ran = true;
      return commandBufferOk();
    });
    buffer->addCompletedHandler([&](const GpuCommandBuffer&) { ran = true; });
    buffer->waitUntilCompleted();
  }
  queue->retireCompleted();
  EXPECT_FALSE(ran);
}

TEST_F(GpuCommandBufferTest, FailingCommandSkipsTheRestAndHandlersSeeTheError) {
  auto queue = GpuCommandQueue::createOnCallingThread(context());
  bool laterRan = false;
  std::optional<GpuCommandBufferStatus> seen;
  auto buffer = queue->makeCommandBuffer();
  buffer->addCommand([]() -> std::expected<void, GpuError> {
    return std::unexpected(GpuError{GpuErrorKind::invalidArgument, "refused"});
  });
  buffer->addCommand([&] {
    laterRan = true;
    return commandBufferOk();
  });
  buffer->addCompletedHandler([&](const GpuCommandBuffer& done) { seen = done.status(); });
  buffer->commit();
  buffer->waitUntilCompleted();
  EXPECT_FALSE(laterRan);
  EXPECT_EQ(seen, GpuCommandBufferStatus::error);
  ASSERT_TRUE(buffer->error().has_value());
  EXPECT_EQ(buffer->error()->detail, "refused");
}

// The worker owns a context sharing this one: a texture made here is
// written there, and the handler runs only after the GPU has finished.
TEST_F(GpuCommandBufferTest, WorkerQueueSharesObjectsAndCompletesAfterTheFence) {
  auto texture = GpuTexture::create(GpuTextureFormat::r32f, 16, 8);
  ASSERT_TRUE(texture.has_value());
  auto queue = GpuCommandQueue::createWorker("qel.test.gpu-worker", &context());
  ASSERT_TRUE(queue.has_value()) << queue.error().message();
  auto buffer = (*queue)->makeCommandBuffer();
  const unsigned name = texture->name();
  std::atomic<bool> handlerOnWorker = false;
  std::vector<float> seenInHandler;
  buffer->addCommand([&]() -> std::expected<void, GpuError> {
    auto program = GpuProgram::compileCompute(kCommandBufferFillKernel);
    if (!program) return std::unexpected(program.error());
    program->setUniform("value", 0.75f);
    texture->bindImage(0, GpuImageAccess::writeOnly);
    return dispatchComputeCovering(*program, 16, 8);
  });
  buffer->addCompletedHandler([&](const GpuCommandBuffer&) {
    handlerOnWorker = (*queue)->isContextThread();
    if (auto values = texture->readAs<float>()) seenInHandler = *values;
  });
  buffer->commit();
  buffer->waitUntilCompleted();
  EXPECT_TRUE(handlerOnWorker);
  EXPECT_EQ(texture->name(), name);
  ASSERT_EQ(seenInHandler.size(), 16u * 8u);
  for (float value : seenInHandler) ASSERT_EQ(value, 0.75f);
  queue->reset();
}

// Another thread waiting on a calling-thread queue's buffer touches no GL:
// it is released when the owning thread retires the buffer.
TEST_F(GpuCommandBufferTest, WaitingOffTheContextThreadWaitsForTheOwnerToRetire) {
  auto queue = GpuCommandQueue::createOnCallingThread(context());
  auto buffer = queue->makeCommandBuffer();
  std::atomic<bool> handled = false;
  buffer->addCompletedHandler([&](const GpuCommandBuffer&) { handled = true; });
  buffer->commit();
  std::atomic<bool> waited = false;
  std::thread other([&] {
    buffer->waitUntilCompleted();
    waited = true;
  });
  buffer->waitUntilCompleted();  // the owner retires it
  other.join();
  EXPECT_TRUE(handled);
  EXPECT_TRUE(waited);
}

TEST_F(GpuCommandBufferTest, ReleaseOnContextDefersUntilTheContextThread) {
  auto queue = GpuCommandQueue::createOnCallingThread(context());
  auto object = std::make_shared<int>(5);
  std::weak_ptr<int> watch = object;
  std::thread other([&] { queue->releaseOnContext(std::move(object)); });
  other.join();
  EXPECT_FALSE(watch.expired()) << "kept until the context's thread retires";
  queue->retireCompleted();
  EXPECT_TRUE(watch.expired());
}

// Per-queue caches: one object per tag, made once, gone with the queue
// (on its context's thread for a worker).
TEST_F(GpuCommandBufferTest, LocalObjectsLiveAsLongAsTheQueue) {
  static char firstTag, secondTag;
  auto queue = GpuCommandQueue::createWorker("qel.test.gpu-locals", &context());
  ASSERT_TRUE(queue.has_value());
  int made = 0;
  auto make = [&made] {
    ++made;
    return std::static_pointer_cast<void>(std::make_shared<int>(made));
  };
  auto first = (*queue)->localObject(&firstTag, make);
  EXPECT_EQ((*queue)->localObject(&firstTag, make), first);
  EXPECT_NE((*queue)->localObject(&secondTag, make), first);
  EXPECT_EQ(made, 2);
  std::weak_ptr<void> watch = first;
  first.reset();
  EXPECT_FALSE(watch.expired());
  queue->reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(GpuCommandBufferTest, TransientTexturesReturnAtCompletionAndAreReused) {
  auto queue = GpuCommandQueue::createOnCallingThread(context());
  auto textures = GpuTransientTextures::create(2);
  unsigned firstName = 0;
  for (int frame = 0; frame < 3; ++frame) {
    auto buffer = queue->makeCommandBuffer();
    auto lease = textures->lease(GpuTextureFormat::rgba32f, 32, 18, *buffer);
    ASSERT_TRUE(lease.has_value());
    unsigned name = 0;
    buffer->addCommand([&, lease = *lease]() -> std::expected<void, GpuError> {
      auto texture = lease->texture();
      if (!texture) return std::unexpected(texture.error());
      name = (*texture)->name();
      return {};
    });
    EXPECT_EQ(textures->idleCount(), frame == 0 ? 0u : 1u);
    buffer->commit();
    buffer->waitUntilCompleted();
    EXPECT_EQ(textures->idleCount(), 1u) << "returned when the buffer completed";
    if (frame == 0) firstName = name;
    EXPECT_EQ(name, firstName) << "the same texture serves every frame";
  }
  auto buffer = queue->makeCommandBuffer();
  EXPECT_FALSE(textures->lease(GpuTextureFormat::rgba16f, 0, 4, *buffer).has_value());
  EXPECT_FALSE(textures->lease(GpuTextureFormat::rgba16f, 4, 20000, *buffer).has_value());
  textures->drain();
  EXPECT_EQ(textures->idleCount(), 0u);
}

constexpr const char* kLutFetchKernel = R"(#version 430 core
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(binding = 0) uniform sampler3D lut;
layout(std430, binding = 0) writeonly buffer Out { vec4 texels[]; };
uniform int edge;
void main() {
  ivec3 p = ivec3(gl_GlobalInvocationID);
  if (any(greaterThanEqual(p, ivec3(edge)))) return;
  texels[(p.z * edge + p.y) * edge + p.x] = texelFetch(lut, p, 0);
}
)";

TEST_F(GpuCommandBufferTest, Texture3DHoldsFloatsExactlyAndShadersFetchThem) {
  constexpr std::uint32_t edge = 5;
  std::vector<float> samples(edge * edge * edge * 4);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) * 0.001f - 0.1f;
  auto texture = GpuTexture3D::create(edge);
  ASSERT_TRUE(texture.has_value());
  ASSERT_TRUE(texture->upload(samples).has_value());
  EXPECT_EQ(texture->read().value(), samples);

  auto program = GpuProgram::compileCompute(kLutFetchKernel);
  ASSERT_TRUE(program.has_value()) << program.error().message();
  auto out = GpuBuffer::create(samples.size() * sizeof(float), GpuBufferUsage::gpuWrites);
  ASSERT_TRUE(out.has_value());
  texture->bindSampler(0);
  out->bindStorage(0);
  program->setUniform("edge", static_cast<std::int32_t>(edge));
  ASSERT_TRUE(dispatchComputeCovering(*program, edge, edge, edge).has_value());
  EXPECT_EQ(out->readAll<float>().value(), samples);

  EXPECT_FALSE(texture->upload(std::span(samples).first(samples.size() - 4)).has_value());
  for (std::uint32_t bad : {0u, 1025u}) EXPECT_FALSE(GpuTexture3D::create(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qel::platform::gpu
