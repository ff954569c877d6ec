/*
 * Checks how the relay queue's limits are read from environment variables, clamped and doubled
 * into hard limits. ScopedEnvironment sets a variable around each case and puts the former value
 * back, so cases don't affect each other or the rest of the process. The environment is shared by
 * the whole process, so these tests must not run alongside threads that read or change it.
 */
#include "relay_queue/relay_queue_config.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qel::native::transport_core {
namespace {

using namespace std::chrono_literals;

constexpr const char* bytesVariable = "QEL_NATIVE_RELAY_QUEUE_MAX_BYTES";
constexpr const char* ageVariable = "QEL_NATIVE_RELAY_QUEUE_MAX_AGE_MS";

// Sets (or, with nothing, removes) an environment variable for one scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly over a newer value.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  // Kept as a bare pointer, so the name must outlive this object; the constants above do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RelayQueueConfigTest, ByteLimitFromEnvironment) {
  // Unset or unparsable values give the default of 32 MiB. Valid numbers are clamped to between 1
  // MiB and 256 MiB, so "0" becomes 1048576 rather than switching the limit off.
  const struct {
    std::optional<std::string> value;
    std::uint64_t expected;
  } cases[] = {
      {std::nullopt, 33554432},
      {" +2000000 \t", 2000000},
      {"0", 1048576},
      {"999999999999", 268435456},
      {"-5", 33554432},
      {"abc", 33554432},
      {"+", 33554432},
      {"", 33554432},
      {"99999999999999999999", 33554432},  // overflows 64 bits: invalid, not clamped
      {"12 34", 33554432},
      {"\xff", 33554432},
  };
  // Removes the other variable, so that a value set on the host can't change the expected 250 ms.
  const ScopedEnvironment age(ageVariable, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const ScopedEnvironment bytes(bytesVariable, c.value);
    const auto config = RelayQueueConfig::from_environment(240);
    EXPECT_EQ(config.max_bytes, c.expected);
    EXPECT_EQ(config.max_age, 250ms);
  }
}

TEST(RelayQueueConfigTest, AgeLimitFromEnvironment) {
  // The accepted range is 50 to 2000 ms: 10 is raised, 5000 is lowered, and an invalid "-1" falls
  // back to 250.
  const struct {
    std::optional<std::string> value;
    std::chrono::milliseconds expected;
  } cases[] = {{std::nullopt, 250ms}, {"10", 50ms}, {"5000", 2000ms}, {" 700 ", 700ms}, {"-1", 250ms}};
  const ScopedEnvironment bytes(bytesVariable, std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const ScopedEnvironment age(ageVariable, c.value);
    EXPECT_EQ(RelayQueueConfig::from_environment(240).max_age, c.expected);
  }
}

TEST(RelayQueueConfigTest, HardLimitsDoubleTheSoftOnesWithinCaps) {
  // Doubling stops at 4096 records and 268435456 bytes, but a hard limit never falls below its
  // soft one. For 3000, the doubled 6000 is cut to 4096; for 5000 the cap would be too low, so
  // 5000 stays.
  const struct {
    std::size_t capacity;
    std::uint64_t maxBytes;
    std::size_t hardCapacity;
    std::uint64_t hardMaxBytes;
  } cases[] = {
      {3000, 1048576, 4096, 2097152},
      {5000, 200000000, 5000, 268435456},
      {0, 0, 2, 2},                                  // both raised to 1 first
      {SIZE_MAX, UINT64_MAX, SIZE_MAX, UINT64_MAX},  // doubling saturates
  };
  for (const auto& c : cases) {
    const auto config = RelayQueueConfig::make(c.capacity, c.maxBytes, 100ms);
    EXPECT_EQ(config.hard_capacity, c.hardCapacity) << c.capacity;
    EXPECT_EQ(config.hard_max_bytes, c.hardMaxBytes) << c.maxBytes;
    EXPECT_EQ(config.max_age, 100ms);
  }

  const ScopedEnvironment bytes(bytesVariable, std::nullopt);
  const auto fromZero = RelayQueueConfig::from_environment(0);
  EXPECT_EQ(fromZero.capacity, 1U);
  EXPECT_EQ(fromZero.hard_capacity, 2U);
}

TEST(RelayQueueConfigTest, LimitValueParsing) {
  EXPECT_EQ(parse_queue_limit_value("+0"), 0U);
  EXPECT_EQ(parse_queue_limit_value("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_queue_limit_value("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_queue_limit_value("++1"), std::nullopt);
  EXPECT_EQ(parse_queue_limit_value("-"), std::nullopt);
  EXPECT_EQ(parse_queue_limit_value("   "), std::nullopt);
  EXPECT_EQ(parse_queue_limit_value("1e3"), std::nullopt);
  // Unicode white space is trimmed too (no-break, ideographic, line separator).
  EXPECT_EQ(parse_queue_limit_value("\xC2\xA0 2000000\xE3\x80\x80\xE2\x80\xA8"), 2000000U);
  // The literal is split because a hex escape takes every hex digit that follows, so "\xA000"
  // would be read as one escape. White space between digits makes the value invalid.
  EXPECT_EQ(parse_queue_limit_value("20\xC2\xA0"
                                    "00"),
            std::nullopt);
}

}  // namespace
}  // namespace qel::native::transport_core
