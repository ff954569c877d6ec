/*
 * Checks how a requested queue capacity is normalized: 0 becomes 240, 1 to 4096 pass unchanged,
 * and anything larger is cut to 4096.
 */
#include "path/queue_capacity.hpp"

#include <gtest/gtest.h>

namespace qel::native::transport_core {
namespace {

TEST(QueueCapacityTest, NormalizesZeroAndLargeValues) {
  const struct {
    std::size_t requested;
    std::size_t expected;
  } cases[] = {{0, 240}, {1, 1}, {1024, 1024}, {4095, 4095}, {4096, 4096}, {4097, 4096}, {SIZE_MAX, 4096}};
  for (const auto& c : cases) EXPECT_EQ(normalize_queue_capacity(c.requested), c.expected) << c.requested;
}

}  // namespace
}  // namespace qel::native::transport_core
