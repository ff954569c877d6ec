/*
 * Runs small compute shaders through the GPU wrappers and compares what they leave in storage
 * buffers with values known on the CPU. The three tests that check shader output compile a
 * program, create buffers, bind them to the slots named in the shader text, dispatch and read
 * back, in that order. The other two feed in bad group counts, default-constructed programs and
 * byte ranges that do not fit, and expect errors as return values.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/gpu/glsl_layout.hpp"
#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_compute.hpp"
#include "platform/gpu/gpu_program.hpp"
#include "support/gpu_test_context.hpp"

namespace qel::platform::gpu {
namespace {

using testing::GpuTest;

class GpuComputeTest : public GpuTest {};

// The early return on count keeps the surplus invocations of the last group from writing. The
// binding numbers here must match the bindStorage calls in the test.
constexpr const char* kMixKernel = R"(#version 430 core
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer In { uint inputs[]; };
layout(std430, binding = 1) writeonly buffer Out { uint outputs[]; };
uniform uint count;
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= count) return;
  outputs[i] = (inputs[i] * 2654435761u) ^ (i << 3);
}
)";

// Must stay the same formula as the kernel's. For value 13 at index 0 the product 34507664893
// exceeds 32 bits and wraps to 147926525, so even the first element exercises the overflow.
std::uint32_t mixReference(std::uint32_t value, std::uint32_t index) {
  return (value * 2654435761u) ^ (index << 3);  // wraps like GLSL uint
}

// A count that is not a multiple of the local size: the last group
// overhangs and must not write past the end.
TEST_F(GpuComputeTest, StorageBufferDispatchGivesExactIntegers) {
  constexpr std::uint32_t count = 1000;
  std::vector<std::uint32_t> inputs(count);
  for (std::uint32_t i = 0; i < count; ++i) inputs[i] = i * 7919u + 13u;
  auto program = GpuProgram::compileCompute(kMixKernel);
  ASSERT_TRUE(program.has_value()) << program.error().message();
  auto in = GpuBuffer::createWith(inputs);
  // One guard word after the outputs shows the overhang is ignored.
  std::vector<std::uint32_t> initial(count + 1, 0xDEADBEEFu);
  // The buffer holds 1001 words, so a stray write to outputs[1000] would land in the guard word
  // instead of outside the buffer.
  auto out = GpuBuffer::createWith(initial, GpuBufferUsage::gpuWrites);
  ASSERT_TRUE(in.has_value() && out.has_value());
  in->bindStorage(0);
  out->bindStorage(1);
  program->setUniform("count", count);

  // The function takes a number of invocations, not of groups: 1000 items at 64 per group need 16
  // groups, which run 1024 invocations, 24 of them past the end.
  ASSERT_TRUE(dispatchComputeCovering(*program, count).has_value());
  const auto results = out->readAll<std::uint32_t>();
  ASSERT_TRUE(results.has_value()) << results.error().message();
  for (std::uint32_t i = 0; i < count; ++i) ASSERT_EQ((*results)[i], mixReference(inputs[i], i)) << "at " << i;
  EXPECT_EQ((*results)[count], 0xDEADBEEFu);
}

// The documented pattern for parameter blocks: a C++ mirror with pinned
// offsets, read by a shader that echoes every member.
struct EchoParameters {
  GlslUVec4 words;
  float scale = 0;
  std::int32_t offset = 0;
  // Fills bytes 24 to 31, because std140 starts a mat3 on a 16-byte boundary and the two scalars
  // end at 24.
  float padding[2] = {};
  GlslMat3Std140 matrix;
};
// Member order and offsets must follow the shader's block. The size of 80 is 32 bytes before the
// matrix plus three columns, which std140 pads to 16 bytes apiece.
static_assert(offsetof(EchoParameters, scale) == 16);
static_assert(offsetof(EchoParameters, offset) == 20);
static_assert(offsetof(EchoParameters, matrix) == 32);
static_assert(sizeof(EchoParameters) == 80);

TEST_F(GpuComputeTest, UniformBlockMirrorsTheStd140Layout) {
  auto program = GpuProgram::compileCompute(R"(#version 430 core
layout(local_size_x = 1) in;
layout(std140, binding = 0) uniform EchoParameters { uvec4 words; float scale; int offset; mat3 matrix; };
layout(std430, binding = 0) writeonly buffer Out { float outputs[]; };
void main() {
  outputs[0] = float(words.x + words.w);
  outputs[1] = scale;
  outputs[2] = float(offset);
  vec3 product = matrix * vec3(1.0, 2.0, 3.0);
  outputs[3] = product.x; outputs[4] = product.y; outputs[5] = product.z;
}
)");
  ASSERT_TRUE(program.has_value()) << program.error().message();

  EchoParameters parameters;
  // Only the first and last components are nonzero, so the echoed sum of 42 needs both ends of the
  // vector in place.
  parameters.words = {40, 0, 0, 2};
  parameters.scale = 0.75f;
  parameters.offset = -9;
  // The initialiser lists rows, while GLSL stores columns. The matrix is not symmetric, so a
  // transposed upload would show: it would give 10, 4, -1 instead of 1, 7, 0.
  parameters.matrix = makeGlslMat3<int>({{{1, 0, 0}, {0, 2, 1}, {3, 0, -1}}});
  auto block = GpuBuffer::createWith(std::span{&parameters, 1});
  auto out = GpuBuffer::create(6 * sizeof(float), GpuBufferUsage::gpuWrites);
  ASSERT_TRUE(block.has_value() && out.has_value());
  // Both blocks use binding 0 without clashing, since OpenGL numbers uniform and storage buffer
  // bindings separately.
  block->bindUniform(0);
  out->bindStorage(0);
  ASSERT_TRUE(dispatchCompute(*program, {1, 1, 1}).has_value());
  // Rows of the matrix times (1, 2, 3): 1, 2*2 + 3, 3 - 3.
  EXPECT_EQ(out->readAll<float>(), (std::vector<float>{42.0f, 0.75f, -9.0f, 1.0f, 7.0f, 0.0f}));
}

// The second kernel reads what the first wrote: the storage barrier after
// the first dispatch is what makes that visible.
TEST_F(GpuComputeTest, ChainedKernelsSeeEachOthersWrites) {
  auto first = GpuProgram::compileCompute(R"(#version 430 core
layout(local_size_x = 16) in;
layout(std430, binding = 0) writeonly buffer A { uint a[]; };
void main() { a[gl_GlobalInvocationID.x] = gl_GlobalInvocationID.x * gl_GlobalInvocationID.x; }
)");
  auto second = GpuProgram::compileCompute(R"(#version 430 core
layout(local_size_x = 16) in;
layout(std430, binding = 0) readonly buffer A { uint a[]; };
layout(std430, binding = 1) writeonly buffer B { uint b[]; };
void main() { uint i = gl_GlobalInvocationID.x; b[i] = a[63u - i] + 1u; }
)");
  ASSERT_TRUE(first.has_value() && second.has_value());
  auto a = GpuBuffer::create(64 * sizeof(std::uint32_t), GpuBufferUsage::gpuWrites);
  auto b = GpuBuffer::create(64 * sizeof(std::uint32_t), GpuBufferUsage::gpuWrites);
  ASSERT_TRUE(a.has_value() && b.has_value());
  a->bindStorage(0);
  b->bindStorage(1);
  // Four groups of 16 write exactly the 64 words of the buffer, so neither kernel needs a bounds
  // check.
  ASSERT_TRUE(dispatchCompute(*first, {4, 1, 1}, GpuBarrier::storageBuffer).has_value());
  // The reversed index makes the first group read a[48] to a[63], written by a different group of
  // the first kernel. The bufferUpdate bit is for the readback that follows, which is no shader
  // access and so is not covered by storageBuffer alone.
  ASSERT_TRUE(dispatchCompute(*second, {4, 1, 1}, GpuBarrier::storageBuffer | GpuBarrier::bufferUpdate).has_value());
  const auto results = b->readAll<std::uint32_t>();
  ASSERT_TRUE(results.has_value());
  // b[0] comes from a[63], giving 3969 + 1 = 3970, and b[63] from a[0], giving 1.
  for (std::uint32_t i = 0; i < 64; ++i) EXPECT_EQ((*results)[i], (63 - i) * (63 - i) + 1) << "at " << i;
}

TEST_F(GpuComputeTest, RejectsDispatchesTheDriverCannotRun) {
  auto program = GpuProgram::compileCompute("#version 430 core\nlayout(local_size_x = 1) in;\nvoid main() {}\n");
  ASSERT_TRUE(program.has_value());
  // The cast comes before the addition so that the sum is unsigned and cannot overflow a signed
  // limit.
  const auto tooMany = static_cast<std::uint32_t>(context().limits().maxComputeWorkGroupCount[0]) + 1u;
  const auto tooLarge = dispatchCompute(*program, {tooMany, 1, 1});
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_EQ(tooLarge.error().kind, GpuErrorKind::dispatchTooLarge);
  // A zero in one dimension is an error here, although OpenGL itself accepts it as a dispatch that
  // does nothing.
  const auto empty = dispatchCompute(*program, {1, 0, 1});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, GpuErrorKind::invalidArgument);
  EXPECT_FALSE(dispatchCompute(GpuProgram{}, {1, 1, 1}).has_value());
  EXPECT_FALSE(dispatchComputeCovering(GpuProgram{}, 1).has_value());
}

TEST_F(GpuComputeTest, BufferRangesAreChecked) {
  EXPECT_EQ(GpuBuffer::create(0).error().kind, GpuErrorKind::invalidArgument);
  EXPECT_EQ(GpuBuffer::createWith(std::vector<std::uint32_t>{}).error().kind, GpuErrorKind::invalidArgument);
  auto buffer = GpuBuffer::createWith(std::vector<std::uint32_t>{1, 2, 3});
  ASSERT_TRUE(buffer.has_value());
  EXPECT_EQ(buffer->size(), 12u);
  // Offsets count bytes: 8 bytes written at offset 8 would end at 16, past the 12 the buffer has.
  EXPECT_EQ(buffer->write(std::array<std::uint32_t, 2>{9, 9}, 8).error().kind, GpuErrorKind::invalidArgument);
  // SIZE_MAX + 4 wraps round to 3, so a check that simply adds offset and length would let this
  // through.
  EXPECT_EQ(buffer->write(std::array<std::uint32_t, 1>{9}, SIZE_MAX).error().kind, GpuErrorKind::invalidArgument);
  std::array<std::byte, 4> word{};
  EXPECT_EQ(buffer->read(word, 9).error().kind, GpuErrorKind::invalidArgument);
  // Twelve bytes are not a whole number of 8-byte elements, and the remainder is refused instead
  // of dropped.
  EXPECT_EQ(buffer->readAll<std::uint64_t>().error().kind, GpuErrorKind::invalidArgument);
  ASSERT_TRUE(buffer->write(std::array<std::uint32_t, 1>{5}, 4).has_value());
  EXPECT_EQ(buffer->readAll<std::uint32_t>(), (std::vector<std::uint32_t>{1, 5, 3}));
}

}  // namespace
}  // namespace qel::platform::gpu
