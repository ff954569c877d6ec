/*
 * Exercises a manager that keeps one pixel buffer pool per width, height and format, limits how
 * many pools exist and gives them up under memory pressure. Tests request buffers by key, then
 * read the map back through poolInfo, poolCount or poolKeys. Pressure comes from a simulated
 * source shared with the manager, so a level arrives exactly when the test sends it.
 */
#include "codecs/pixel_buffer_pool_manager.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

namespace qel::codecs {
namespace {

using platform::fourCC;
using Key = PixelBufferPoolManager::PoolKey;

// Two is the buffer count each pool starts with; a null source means the manager gets no pressure
// events.
std::shared_ptr<PixelBufferPoolManager> makeManager(std::shared_ptr<SimulatedMemoryPressureSource> pressure,
                                                    int maxPools = 10) {
  return PixelBufferPoolManager::create(2, maxPools, std::move(pressure));
}

TEST(PixelBufferPoolManagerTest, ServesEachKeyFromOnePrewarmedPool) {
  const auto manager = makeManager(nullptr);
  std::shared_ptr<platform::PixelBuffer> held;
  for (int i = 0; i < 5; ++i) held = manager->makePixelBuffer(64, 32, fourCC("420v"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->width(), 64);
  EXPECT_EQ(held->pixelFormat(), fourCC("420v"));
  const auto info = manager->poolInfo({64, 32, fourCC("420v")});
  ASSERT_TRUE(info);
  // Counts buffers served, not buffers alive: each assignment in the loop frees the previous
  // buffer, so at most two exist at once.
  EXPECT_EQ(info->allocatedCount, 5);
  EXPECT_EQ(info->pool->configuration().minimumBufferCount, 2u);
  EXPECT_EQ(manager->poolCount(), 1u);
}

TEST(PixelBufferPoolManagerTest, RefusedPoolsLeaveTheMapUnchanged) {
  const auto manager = makeManager(nullptr);
  EXPECT_EQ(manager->makePixelBuffer(64, 32, fourCC("nope")), nullptr);
  EXPECT_EQ(manager->makePixelBuffer(0, 32, fourCC("420v")), nullptr);
  EXPECT_EQ(manager->poolCount(), 0u);
}

TEST(PixelBufferPoolManagerTest, PoolsGrowPastTheirMinimumUpToTheirBound) {
  // The last argument bounds each pool at four buffers, two above its minimum. The fifth request
  // gets null until popping one from held returns a buffer.
  const auto manager = PixelBufferPoolManager::create(2, 10, nullptr, 4);
  std::vector<std::shared_ptr<platform::PixelBuffer>> held;
  for (int i = 0; i < 4; ++i) held.push_back(manager->makePixelBuffer(16, 16, fourCC("BGRA")));
  for (const auto& buffer : held) EXPECT_NE(buffer, nullptr);
  EXPECT_EQ(manager->makePixelBuffer(16, 16, fourCC("BGRA")), nullptr);
  held.pop_back();
  EXPECT_NE(manager->makePixelBuffer(16, 16, fourCC("BGRA")), nullptr);
}

// Linux may never report memory pressure: an insert past maxPools trims at once.
TEST(PixelBufferPoolManagerTest, AnInsertPastMaxPoolsDropsTheLeastRecentlyUsed) {
  const auto manager = makeManager(nullptr, 3);
  for (int width : {8, 16, 24}) ASSERT_TRUE(manager->makePixelBuffer(width, 8, fourCC("BGRA")));
  ASSERT_TRUE(manager->makePixelBuffer(8, 8, fourCC("BGRA")));  // 8 is now the most recent
  ASSERT_TRUE(manager->makePixelBuffer(32, 8, fourCC("BGRA")));
  // Inserting 32 makes four pools against a limit of three, and 16 goes because 8 was used again.
  // The keys are expected as 8, 24, 32, not in recency order 24, 8, 32.
  EXPECT_EQ(manager->poolKeys(),
            (std::vector<Key>{{8, 8, fourCC("BGRA")}, {24, 8, fourCC("BGRA")}, {32, 8, fourCC("BGRA")}}));
}

TEST(PixelBufferPoolManagerTest, PressureWarningTrimsAndCriticalEmpties) {
  auto pressure = std::make_shared<SimulatedMemoryPressureSource>();
  const auto manager = makeManager(pressure, 10);
  for (int width = 1; width <= 10; ++width) ASSERT_TRUE(manager->makePixelBuffer(width * 2, 8, fourCC("BGRA")));
  pressure->simulate(MemoryPressureLevel::warning);
  EXPECT_EQ(manager->poolCount(), 10u);  // at the limit: nothing to do

  const auto kept = manager->makePixelBuffer(64, 8, fourCC("BGRA"));  // held across the critical event
  pressure->simulate(MemoryPressureLevel::critical);
  EXPECT_EQ(manager->poolCount(), 0u);
  // Writes to a buffer whose pool has been dropped: the buffer itself must keep its memory alive.
  kept->row(0, 0)[0] = 1;  // buffers handed out stay valid

  ASSERT_TRUE(manager->makePixelBuffer(64, 8, fourCC("BGRA")));
  const auto again = manager->poolInfo({64, 8, fourCC("BGRA")});
  ASSERT_TRUE(again);
  // A count of 1 shows a fresh pool; one that survived the critical event would report 2.
  EXPECT_EQ(again->allocatedCount, 1);
}

TEST(PixelBufferPoolManagerTest, PressureAfterTheManagerIsGoneDoesNothing) {
  auto pressure = std::make_shared<SimulatedMemoryPressureSource>();
  auto manager = makeManager(pressure);
  ASSERT_TRUE(manager->makePixelBuffer(8, 8, fourCC("BGRA")));
  // The source outlives the manager, so both later events must find nothing to act on rather than
  // touch freed state.
  manager.reset();
  pressure->simulate(MemoryPressureLevel::critical);
  pressure->simulate(MemoryPressureLevel::warning);
}

TEST(PixelBufferPoolManagerTest, ConcurrentFirstRequestsKeepOnePool) {
  const auto manager = makeManager(nullptr);
  // Releases the four threads together so that their first requests race to create the same pool.
  // All must be served while only one pool stays in the map.
  std::barrier start(4);
  std::vector<std::thread> threads;
  std::atomic<int> served{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (manager->makePixelBuffer(128, 64, fourCC("x420"))) ++served;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(served.load(), 4);
  EXPECT_EQ(manager->poolCount(), 1u);
}

TEST(PixelBufferPoolManagerTest, TheSharedManagerHasTheDefaultLimits) {
  const auto& shared = PixelBufferPoolManager::shared();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->buffersPerPool(), 6);
  EXPECT_EQ(shared->maxPools(), 10);
  // Compares the addresses of the shared pointers themselves: the accessor must return a reference
  // to one lasting object.
  EXPECT_EQ(&shared, &PixelBufferPoolManager::shared());
}

// Where the kernel has pressure information the trigger opens; elsewhere
// open() answers null rather than failing.
TEST(PixelBufferPoolManagerTest, KernelPressureSourceOpensOrIsAbsent) {
  EXPECT_EQ(PsiMemoryPressureSource::open("/nonexistent/pressure/memory"), nullptr);
  // Whether this opens depends on the running kernel, so null is accepted. An opened source is
  // started and then destroyed at scope end, which covers teardown too.
  auto source = PsiMemoryPressureSource::open();
  if (source) source->start([](MemoryPressureLevel) {});
}

}  // namespace
}  // namespace qel::codecs
