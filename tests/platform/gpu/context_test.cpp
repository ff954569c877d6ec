/*
 * Checks the life of a GPU context: its reported limits, making it current and releasing it,
 * handing it to another thread, sharing objects with a second context, and surviving the end of
 * others. The tests work on the fixture's context and use small buffers as evidence that it still
 * functions. A newly created headless context becomes current on the calling thread, so tests that
 * create one must make the fixture's context current again before going on with it.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include "platform/gpu/gpu_buffer.hpp"
#include "platform/gpu/gpu_context.hpp"
#include "support/gpu_test_context.hpp"

namespace qel::platform::gpu {
namespace {

using testing::GpuTest;

class GpuContextTest : public GpuTest {};

TEST_F(GpuContextTest, ReportsACoreContextOfAtLeast43WithComputeLimits) {
  EXPECT_FALSE(context().renderer().empty());
  EXPECT_NE(context().version().find("Core Profile"), std::string::npos) << context().version();
  // The minor version counts only when the major is 4, so a 5.0 context would pass too.
  EXPECT_TRUE(context().majorVersion() > 4 || (context().majorVersion() == 4 && context().minorVersion() >= 3));
  // The minimums OpenGL 4.3 guarantees.
  const auto& limits = context().limits();
  EXPECT_GE(limits.maxComputeWorkGroupCount[0], 65535);
  EXPECT_GE(limits.maxComputeWorkGroupInvocations, 1024);
  EXPECT_GE(limits.maxShaderStorageBufferBindings, 8);
  EXPECT_GE(limits.maxImageUnits, 8);
  EXPECT_GE(limits.maxTextureSize, 1024);
  EXPECT_TRUE(context().isCurrent());
}

TEST_F(GpuContextTest, ReleaseAndMakeCurrentAgain) {
  context().releaseCurrent();
  EXPECT_FALSE(context().isCurrent());
  ASSERT_TRUE(context().makeCurrent().has_value());
  EXPECT_TRUE(context().isCurrent());
}

// A context current on one thread cannot be taken by another; once released
// it can, and work done there is seen back here.
TEST_F(GpuContextTest, MovesBetweenThreadsOnlyWhenReleased) {
  auto buffer = GpuBuffer::createWith(std::vector<std::uint32_t>{1, 2, 3, 4});
  ASSERT_TRUE(buffer.has_value());
  context().releaseCurrent();

  // The two promises fix the order of events: the worker reports that it holds the context, this
  // thread tries to take it, and only then may the worker release it. Without the second promise
  // the worker could let go early and the attempt would succeed.
  std::promise<bool> madeCurrentThere;
  std::promise<void> mayRelease;
  std::thread worker([&] {
    const bool current = context().makeCurrent().has_value();
    // Written only if the context was taken, as GL calls need a current one. Byte offset 8
    // replaces the third and fourth words.
    const bool wrote = current && buffer->write(std::array<std::uint32_t, 2>{7, 8}, 8).has_value();
    madeCurrentThere.set_value(current && wrote);
    mayRelease.get_future().wait();
    context().releaseCurrent();
  });
  const bool workerHoldsIt = madeCurrentThere.get_future().get();
  EXPECT_TRUE(workerHoldsIt);
  const auto whileHeld = context().makeCurrent();
  // Not an ASSERT, because returning here would destroy a thread that is still joinable, which
  // ends the whole process.
  EXPECT_FALSE(whileHeld.has_value());
  if (!whileHeld) {
    EXPECT_EQ(whileHeld.error().kind, GpuErrorKind::makeCurrentFailed);
  }
  mayRelease.set_value();
  // Once joined, the worker has released the context, so taking it back below cannot race with it.
  worker.join();

  ASSERT_TRUE(context().makeCurrent().has_value());
  EXPECT_EQ(buffer->readAll<std::uint32_t>(), (std::vector<std::uint32_t>{1, 2, 7, 8}));
}

TEST_F(GpuContextTest, SharedContextSeesTheSameObjects) {
  auto buffer = GpuBuffer::createWith(std::vector<std::uint32_t>{10, 20, 30});
  ASSERT_TRUE(buffer.has_value());
  {
    auto shared = GpuContext::createHeadless({.shareWith = &context()});
    ASSERT_TRUE(shared.has_value()) << shared.error().message();
    EXPECT_TRUE((*shared)->isCurrent());
    EXPECT_FALSE(context().isCurrent());
    EXPECT_EQ((*shared)->eglDisplay(), context().eglDisplay());
    // The buffer was created in the fixture's context but is read and written here through the
    // shared one.
    EXPECT_EQ(buffer->readAll<std::uint32_t>(), (std::vector<std::uint32_t>{10, 20, 30}));
    ASSERT_TRUE(buffer->write(std::array<std::uint32_t, 1>{99}).has_value());
  }
  ASSERT_TRUE(context().makeCurrent().has_value());
  EXPECT_EQ(buffer->readAll<std::uint32_t>(), (std::vector<std::uint32_t>{99, 20, 30}));
}

// Contexts share one EGL display; ending one must not end the display under
// the others.
TEST_F(GpuContextTest, DestroyingAnotherContextLeavesThisOneWorking) {
  // The second round creates a context after the first round's has been destroyed, so a display
  // shut down by that destruction would show up here already.
  for (int round = 0; round < 2; ++round) {
    auto other = GpuContext::createHeadless();
    ASSERT_TRUE(other.has_value()) << other.error().message();
    // Declared after the context, so it is destroyed first, while its context still exists.
    auto scratch = GpuBuffer::createWith(std::vector<float>{1.5f});
    ASSERT_TRUE(scratch.has_value());
    EXPECT_EQ(scratch->readAll<float>(), (std::vector<float>{1.5f}));
  }
  ASSERT_TRUE(context().makeCurrent().has_value());
  auto buffer = GpuBuffer::createWith(std::vector<std::uint32_t>{5, 6});
  ASSERT_TRUE(buffer.has_value());
  EXPECT_EQ(buffer->readAll<std::uint32_t>(), (std::vector<std::uint32_t>{5, 6}));
}

}  // namespace
}  // namespace qel::platform::gpu
