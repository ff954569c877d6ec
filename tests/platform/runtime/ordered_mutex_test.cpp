#include "platform/runtime/ordered_mutex.hpp"

#include <mutex>

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

TEST(OrderedMutex, IncreasingRanksAndOutOfOrderUnlocksAreFine) {
  OrderedMutex low(1, "low");
  OrderedMutex mid(2, "mid");
  OrderedMutex high(3, "high");
  {
    std::unique_lock a(low);
    std::unique_lock b(mid);
    a.unlock();               // releasing the lower one first is legal ...
    std::lock_guard c(high);  // ... and the held record still says "mid"
  }
  // Nothing is held any more, so any order may start again.
  std::lock_guard again(high);
  SUCCEED();
}

TEST(OrderedMutex, TryLockIsNotCheckedButCountsAsHeld) {
  OrderedMutex low(1, "low");
  OrderedMutex high(2, "high");
  std::scoped_lock both(high, low);  // std::lock takes them in any order, without deadlock
  SUCCEED();
}

#ifndef NDEBUG
using OrderedMutexDeathTest = ::testing::Test;

TEST_F(OrderedMutexDeathTest, TakingALowerOrEqualRankAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OrderedMutex low(1, "low");
  OrderedMutex high(2, "high");
  OrderedMutex peer(2, "peer");
  EXPECT_DEATH(
      {
        std::lock_guard a(high);
        std::lock_guard b(low);
      },
      "taking \"low\" \\(rank 1\\) while holding \"high\" \\(rank 2\\)");
  EXPECT_DEATH(
      {
        std::lock_guard a(high);
        std::lock_guard b(peer);
      },
      "taking \"peer\" \\(rank 2\\) while holding \"high\" \\(rank 2\\)");
}
#endif

}  // namespace
}  // namespace qel::platform
