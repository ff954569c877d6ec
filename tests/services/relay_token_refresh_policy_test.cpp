#include "services/relay_token_refresh_policy.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qel::services {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

RelayTokenRefreshPolicy playerPolicy() { return RelayTokenRefreshPolicy::make(300, 30, 5, 60, 5); }

TEST(RelayTokenRefreshPolicyTest, InitialiserClamps) {
  EXPECT_EQ(RelayTokenRefreshPolicy::make(-1, -2, 0, 1, -3), (RelayTokenRefreshPolicy{0, 0, 0.1, 1, 0}));
  EXPECT_EQ(RelayTokenRefreshPolicy::make(kNaN, kNaN, kNaN, kNaN, kNaN), (RelayTokenRefreshPolicy{0, 0, 0.1, 0.1, 0}));
  EXPECT_EQ(RelayTokenRefreshPolicy::make(10, 10, 5, 1, 1), (RelayTokenRefreshPolicy{10, 10, 5, 5, 1}));
  EXPECT_EQ(RelayTokenRefreshPolicy::make(kInf, kInf, kInf, kInf, kInf),
            (RelayTokenRefreshPolicy{kInf, kInf, kInf, kInf, kInf}));
}

TEST(RelayTokenRefreshPolicyTest, PlayerScheduleTable) {
  struct Row {
    double secondsLeft;
    std::optional<double> initial;
    std::vector<double> retries;  // attempts 1 to 5
  };
  const Row rows[] = {
      {3600, 3300, {5, 10, 20, 40, 60}}, {600, 300, {5, 10, 20, 40, 60}}, {200, 30, {5, 10, 20, 40, 60}},
      {20, 15, {5, 10, 15, 15, 15}},     {5.5, 0.5, {0.5, 0.5, 0.5, 0.5, 0.5}},
  };
  const auto policy = playerPolicy();
  for (const auto& row : rows) {
    EXPECT_EQ(policy.initialDelay(row.secondsLeft), row.initial) << row.secondsLeft;
    for (std::size_t i = 0; i < row.retries.size(); ++i) {
      EXPECT_EQ(policy.retryDelay(static_cast<std::int64_t>(i + 1), row.secondsLeft), row.retries[i]) << row.secondsLeft;
    }
  }
  for (const double left : {5.0, 4.0, 0.0, -10.0, kNaN}) {
    EXPECT_EQ(policy.initialDelay(left), std::nullopt) << left;
    EXPECT_EQ(policy.retryDelay(1, left), std::nullopt) << left;
  }
  EXPECT_EQ(policy.initialDelay(kInf), kInf);
  EXPECT_EQ(policy.retryDelay(3, 12), 7);
  for (const std::int64_t attempt : {0, -3, 1}) EXPECT_EQ(policy.retryDelay(attempt, 3600), 5);
  EXPECT_EQ(policy.retryDelay(100, 3600), 60);
  EXPECT_EQ(policy.retryDelay(std::numeric_limits<std::int64_t>::max(), kInf), 60);

  const auto noMargin = RelayTokenRefreshPolicy::make(300, 30, 5, 60, kNaN);
  EXPECT_EQ(noMargin.initialDelay(1), 1);
}

TEST(RelayTokenRefreshPolicyTest, DeadlinesSaturateAndIgnoreUnusableSeconds) {
  EXPECT_EQ(RelayTokenRefreshPolicy::deadline(10, 1.5), 1'500'000'010u);
  EXPECT_EQ(RelayTokenRefreshPolicy::deadline(10, 1e-10), 10u);
  for (const double seconds : {0.0, -1.0, kInf, -kInf, kNaN}) EXPECT_EQ(RelayTokenRefreshPolicy::deadline(10, seconds), 10u);
  EXPECT_EQ(RelayTokenRefreshPolicy::deadline(kMax - 1'000'000'000, 2), kMax);
  EXPECT_EQ(RelayTokenRefreshPolicy::deadline(kMax, 1e-9), kMax);
  EXPECT_EQ(RelayTokenRefreshPolicy::deadline(0, 1e30), kMax);
  EXPECT_EQ(RelayTokenRefreshPolicy::deadline(0, 18446744073.709551615), kMax);
  EXPECT_EQ(RelayTokenRefreshPolicy::secondsBetween(5'000'000'000, 2'000'000'000), 3);
  EXPECT_EQ(RelayTokenRefreshPolicy::secondsBetween(2'000'000'000, 5'000'000'000), 0);
}

}  // namespace
}  // namespace qel::services
