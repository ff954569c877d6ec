// A process activity is held until its token is ended or released, with or
// without a system bus (CI has none: the token then only records it). The
// inhibitor is asked for in the background: begin() never waits for logind's
// answer, the token holds the inhibitor from the answer on, and a token
// ended before the answer gives it back when it comes.
#include "platform/audio/process_activity.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace qel::platform::audio {
namespace {

using namespace std::chrono_literals;

TEST(ProcessActivityTest, HeldUntilEndedOnce) {
  auto token = ProcessActivity::begin(ProcessActivityOptions{}, "QEL live playback");
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->isHeld());
  EXPECT_EQ(token->reason(), "QEL live playback");
  ProcessActivity::end(token);
  EXPECT_FALSE(token->isHeld());
  EXPECT_FALSE(token->inhibitsSystem());
  ProcessActivity::end(token);  // a second end does nothing
  ProcessActivity::end(nullptr);
  EXPECT_FALSE(token->isHeld());
}

// Stands in for logind: answers only when the test lets it, with the
// writing end of a pipe as the inhibitor, so that its release shows as the
// end of the pipe, as logind sees it.
class HeldInhibitorAnswer {
 public:
  HeldInhibitorAnswer() { EXPECT_EQ(::pipe(ends_.data()), 0); }
  ~HeldInhibitorAnswer() {
    answer();  // never leave the request queue blocked
    ::close(ends_[0]);
  }
  HeldInhibitorAnswer(const HeldInhibitorAnswer&) = delete;
  HeldInhibitorAnswer& operator=(const HeldInhibitorAnswer&) = delete;

  ProcessActivity::InhibitorRequest request() {
    return [this](const ProcessActivityOptions&, const std::string&) {
      // Bounded only so that a begin() that waits for the answer fails the
      // test instead of hanging it.
      (void)released_.wait_for(120s);
      answered_ = true;
      return ends_[1];
    };
  }
  void answer() {
    if (!answerGiven_.exchange(true)) release_.set_value();
  }
  bool answered() const { return answered_; }
  // True once the inhibitor has been closed (within `limit`).
  bool released(std::chrono::milliseconds limit) const {
    pollfd readable{ends_[0], POLLIN, 0};
    return ::poll(&readable, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  std::array<int, 2> ends_{-1, -1};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> answerGiven_{false};
  std::atomic<bool> answered_{false};
};

TEST(ProcessActivityTest, BeginReturnsBeforeTheAnswerAndTheTokenHoldsTheInhibitorFromItOn) {
  HeldInhibitorAnswer logind;
  const auto token = ProcessActivity::begin({}, "QEL live playback", logind.request());
  EXPECT_FALSE(logind.answered());
  EXPECT_TRUE(token->isHeld());
  EXPECT_FALSE(token->inhibitsSystem());
  logind.answer();
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!token->inhibitsSystem() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(token->inhibitsSystem());
  EXPECT_FALSE(logind.released(0ms));
  ProcessActivity::end(token);
  EXPECT_FALSE(token->inhibitsSystem());
  EXPECT_TRUE(logind.released(60s));
}

TEST(ProcessActivityTest, ATokenGoneBeforeTheAnswerReleasesTheInhibitorWhenItComes) {
  for (const bool ended : {true, false}) {
    SCOPED_TRACE(ended ? "ended" : "released without an end");
    HeldInhibitorAnswer logind;
    auto token = ProcessActivity::begin({}, "QEL live playback", logind.request());
    if (ended) {
      ProcessActivity::end(token);
    } else {
      token.reset();
    }
    logind.answer();
    EXPECT_TRUE(logind.released(60s));
    if (token) EXPECT_FALSE(token->inhibitsSystem());
  }
}

}  // namespace
}  // namespace qel::platform::audio
