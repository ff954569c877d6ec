#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_command_buffer.hpp"
#include "platform/gpu/gpu_compute.hpp"
#include "platform/gpu/gpu_program.hpp"
#include "support/gpu_test_context.hpp"

namespace qel::platform::gpu {
namespace {

using testing::GpuTest;

class GpuMappedBufferTest : public GpuTest {};

constexpr const char* kSquares = R"(#version 430 core
layout(local_size_x = 64) in;
layout(std430, binding = 0) writeonly buffer Out { uint values[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i < 256u) values[i] = i * i + 7u;
}
)";

// Written by a kernel on a worker's context, read on a thread that has no
// context at all, once the fence has signalled.
TEST_F(GpuMappedBufferTest, KernelWritesAreReadThroughTheMappingWithoutAContext) {
  auto mapped = GpuBuffer::createMappedForReading(256 * sizeof(std::uint32_t));
  ASSERT_TRUE(mapped.has_value()) << mapped.error().message();
  ASSERT_EQ(mapped->mappedBytes().size(), 1024u);
  EXPECT_EQ(mapped->mappedBytes()[1000], std::byte{0});  // zeroed when made
  auto program = GpuProgram::compileCompute(kSquares);
  ASSERT_TRUE(program.has_value()) << program.error().message();
  auto queue = GpuCommandQueue::createWorker("qel.test.mapped", &context());
  ASSERT_TRUE(queue.has_value());

  auto commands = (*queue)->makeCommandBuffer();
  commands->addCommand([&]() -> std::expected<void, GpuError> {
    mapped->bindStorage(0);
    return dispatchComputeCovering(*program, 256, 1, 1, GpuBarrier::clientMappedBuffer);
  });
  commands->commit();
  commands->waitUntilCompleted();
  ASSERT_EQ(commands->status(), GpuCommandBufferStatus::completed);

  std::vector<std::uint32_t> seen(256);
  std::thread reader([&] { std::memcpy(seen.data(), mapped->mappedBytes().data(), 1024); });
  reader.join();
  for (std::uint32_t i = 0; i < 256; ++i) ASSERT_EQ(seen[i], i * i + 7u) << "at " << i;

  auto moved = std::move(*mapped);
  EXPECT_TRUE(mapped->mappedBytes().empty());  // the mapping goes with the name
  EXPECT_EQ(moved.mappedBytes().size(), 1024u);
  (*queue).reset();
}

TEST_F(GpuMappedBufferTest, WithoutBufferStorageTheCallIsUnsupported) {
  GpuBuffer::setBufferStorageUnavailableForTesting(true);
  const auto made = GpuBuffer::createMappedForReading(64);
  GpuBuffer::setBufferStorageUnavailableForTesting(false);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, GpuErrorKind::unsupported);
  EXPECT_EQ(GpuBuffer::createMappedForReading(0).error().kind, GpuErrorKind::invalidArgument);
  EXPECT_TRUE(GpuBuffer::createMappedForReading(64).has_value());
  EXPECT_TRUE(GpuBuffer::create(64)->mappedBytes().empty());
}

}  // namespace
}  // namespace qel::platform::gpu
