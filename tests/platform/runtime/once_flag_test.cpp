#include "platform/runtime/once_flag.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

TEST(OnceFlag, ConcurrentCallersRunTheWorkOnce) {
  OnceFlag flag;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { flag.callOnce([&] { ++runs; }); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(flag.isDone());
}

TEST(OnceFlag, WorkThatThrowsIsTriedAgain) {
  OnceFlag flag;
  EXPECT_THROW(flag.callOnce([] { throw std::runtime_error("not yet"); }), std::runtime_error);
  EXPECT_FALSE(flag.isDone());
  int runs = 0;
  flag.callOnce([&] { ++runs; });
  flag.callOnce([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace qel::platform
