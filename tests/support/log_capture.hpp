// Capturing what a logger writes, for tests that check their log lines.
//
//   const test_support::LogCapture capture(colorLogger());
//   ... code that logs ...
//   EXPECT_EQ(capture.messages(), (std::vector<std::string>{"..."}));
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace qel::test_support {

// Keeps the text of every message it is given, without pattern or level.
class CollectingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // In logging order. The sink's mutex guards the writes only: read once
  // nothing logs any more.
  std::vector<std::string> messages;

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    messages.emplace_back(message.payload.begin(), message.payload.end());
  }
  void flush_() override {}
};

// Routes one logger to a fresh collecting sink at trace level while it
// lives, then gives the logger back its own sinks and level, so a capture in
// one test never silences or leaks into another.
class LogCapture {
 public:
  explicit LogCapture(std::shared_ptr<spdlog::logger> log)
      : log_(std::move(log)), savedSinks_(log_->sinks()), savedLevel_(log_->level()) {
    log_->sinks() = {sink_};
    log_->set_level(spdlog::level::trace);
  }
  ~LogCapture() {
    log_->sinks() = savedSinks_;
    log_->set_level(savedLevel_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& messages() const { return sink_->messages; }
  std::vector<std::string>& messages() { return sink_->messages; }

 private:
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<CollectingSink> sink_ = std::make_shared<CollectingSink>();
  std::vector<spdlog::sink_ptr> savedSinks_;
  spdlog::level::level_enum savedLevel_;
};

}  // namespace qel::test_support
