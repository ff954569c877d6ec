// The test suites' main: GoogleTest as usual, with two changes for logs
// read from a pipe.
//
// Standard output is line-buffered, so a failure's message stands next to
// the log lines written on standard error around it rather than wherever a
// full buffer happened to be flushed.
//
// In brief mode (how CTest runs the suites) GoogleTest names the failed
// cases only where they ran, which in a long suite can sit far from the
// end of its output. The failures are repeated after the summary, each
// with its first failed assertions, so that the tail of the output says
// what went wrong.
//
// No test may send off the machine: the outbound guard is installed before
// the first test, and a test during which it refused a destination fails
// with the refusals named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/network/outbound_guard.hpp"

namespace {

// Runs before the result printer, so the failure it adds is printed with the
// test it belongs to.
class OutboundRefusalCheck : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { qel::platform::takeOutboundRefusals(); }
  void OnTestEnd(const testing::TestInfo&) override {
    for (const auto& refusal : qel::platform::takeOutboundRefusals()) {
      ADD_FAILURE() << "the outbound guard refused a send to " << refusal;
    }
  }
};

class FailureRecap : public testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.failed()) return;
    current_.push_back(std::string(result.file_name() ? result.file_name() : "?") + ":" +
                       std::to_string(result.line_number()) + ": " + shortened(result.summary()));
  }

  void OnTestEnd(const testing::TestInfo& info) override {
    if (info.result()->Failed()) {
      failures_.push_back({std::string(info.test_suite_name()) + "." + info.name(), std::move(current_)});
    }
    current_.clear();
  }

  void OnTestProgramEnd(const testing::UnitTest&) override {
    if (failures_.empty()) return;
    std::printf("[  FAILED  ] %zu case(s), repeated here:\n", failures_.size());
    for (const auto& failure : failures_) {
      std::printf("[  FAILED  ] %s\n", failure.name.c_str());
      const std::size_t shown = std::min<std::size_t>(failure.messages.size(), kMessagesPerCase);
      for (std::size_t i = 0; i < shown; ++i) std::printf("    %s\n", failure.messages[i].c_str());
      if (failure.messages.size() > shown) std::printf("    (%zu more)\n", failure.messages.size() - shown);
    }
    std::fflush(stdout);
  }

 private:
  static constexpr std::size_t kMessagesPerCase = 5;
  static constexpr std::size_t kMessageLength = 600;

  struct Failure {
    std::string name;
    std::vector<std::string> messages;
  };

  static std::string shortened(std::string text) {
    for (auto& c : text) {
      if (c == '\n') c = ' ';
    }
    if (text.size() > kMessageLength) text = text.substr(0, kMessageLength) + "...";
    return text;
  }

  std::vector<std::string> current_;
  std::vector<Failure> failures_;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  testing::InitGoogleTest(&argc, argv);
  qel::platform::installOutboundGuard();
  auto& listeners = testing::UnitTest::GetInstance()->listeners();
  auto* printer = listeners.Release(listeners.default_result_printer());
  listeners.Append(new OutboundRefusalCheck);
  if (printer != nullptr) listeners.Append(printer);
  listeners.Append(new FailureRecap);
  return RUN_ALL_TESTS();
}
