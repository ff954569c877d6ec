#include "platform/runtime/log.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/log_capture.hpp"

namespace qel::platform {
namespace {

TEST(Logger, OneSharedLoggerPerNameEvenWhenCreatedConcurrently) {
  std::vector<std::shared_ptr<spdlog::logger>> made(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < made.size(); ++i) {
    threads.emplace_back([&, i] { made[i] = logger("qel.test.concurrent"); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& log : made) EXPECT_EQ(log, made.front());
  EXPECT_EQ(made.front()->name(), "qel.test.concurrent");
  EXPECT_EQ(spdlog::get("qel.test.concurrent"), made.front());
  EXPECT_NE(logger("qel.test.other"), made.front());
}

TEST(LogOnce, EachCallSiteLogsOnce) {
  const auto log = logger("qel.test.once");
  const test_support::LogCapture capture(log);
  for (int i = 0; i < 3; ++i) {
    QEL_LOG_ONCE(log, spdlog::level::warn, "first site {}", i);
    QEL_LOG_ONCE(log, spdlog::level::warn, "second site {}", i);
  }
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"first site 0", "second site 0"}));
}

TEST(LogOnce, EachKeyLogsOnce) {
  const auto log = logger("qel.test.once.keyed");
  const test_support::LogCapture capture(log);
  for (int i = 0; i < 3; ++i) {
    for (const char* key : {"qel.test.key.a", "qel.test.key.b"})
      logOnce(log, key, spdlog::level::info, "{} #{}", key, i);
  }
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"qel.test.key.a #0", "qel.test.key.b #0"}));
  EXPECT_FALSE(firstTimeFor("qel.test.key.a"));
}

}  // namespace
}  // namespace qel::platform
