// The receiver's retry schedule on virtual time: the connection steps are
// scripted, the waits go through a ManualExecutor's clock.
#include "relay_receiver/receiver_reconnect.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/stop_signal.hpp"
#include "core_state/core_state.hpp"
#include "core_state/session_closures.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task.hpp"

namespace qel::native::transport_core {
namespace {

using namespace std::chrono_literals;

// One call of the state callback, stamped with the virtual time since the test began. Whole
// reports are compared, so the schedule is checked together with the texts.
struct Report {
  std::uint8_t state;
  std::uint8_t mode;
  std::string reason;
  platform::Duration at;
  friend bool operator==(const Report&, const Report&) = default;
};

// The scripted connection: each attempt takes the next connect outcome;
// each session lasts its virtual duration, then ends with its error.
class ScriptedSteps final : public ReceiverLinkSteps {
 public:
  struct Session {
    platform::Duration lasts;
    // An empty value means that the session ended normally, which ends the whole task without a
    // retry.
    std::optional<NativeError> ends;
  };

  explicit ScriptedSteps(platform::RunLoop& loop) : loop_(loop) {}

  asio::awaitable<std::expected<void, NativeError>> connect() override {
    ++connects;
    // An attempt beyond the script gets an ordinary, retryable error, so a surplus attempt shows
    // up in the connect count or in the result instead of reading an empty deque.
    if (connectOutcomes.empty()) co_return std::unexpected(NativeError::make("script exhausted"));
    auto next = std::move(connectOutcomes.front());
    connectOutcomes.pop_front();
    co_return next;
  }
  // The script must hold one session for each successful connect, because front() on an empty
  // deque is undefined. The entry is removed before the wait, and the wait advances with the
  // loop's virtual clock.
  asio::awaitable<std::optional<NativeError>> session() override {
    auto next = sessions.front();
    sessions.pop_front();
    co_await platform::sleepFor(loop_, next.lasts);
    co_return next.ends;
  }
  void abandon() override { ++abandoned; }

  std::deque<std::expected<void, NativeError>> connectOutcomes;
  std::deque<Session> sessions;
  int connects = 0;
  int abandoned = 0;

 private:
  platform::RunLoop& loop_;
};

class ReceiverReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback is a plain function with a context pointer, so the fixture passes itself as the
    // context and casts it back. The reason is copied into a std::string, since the report
    // outlives the call.
    core_->set_state_callback(
        [](void* context, std::uint8_t state, std::uint8_t mode, const char* reason) {
          auto* self = static_cast<ReceiverReconnectTest*>(context);
          self->reports_.push_back({state, mode, reason, self->elapsed()});
        },
        this);
  }

  platform::Duration elapsed() const { return loop_.clocks().monotonicNow() - start_; }

  std::expected<void, NativeError> run(ScriptedSteps& steps, StopSignalReceiver stop) {
    // The lambda captures the parameters by reference, which holds because join() finishes the
    // task before run() returns.
    auto task = platform::spawn(loop_, [&]() {
      return run_receiver_attempts(loop_, steps, StateReporter(core_, core_->current_generation()), *core_->stats(),
                                   stop);
    });
    task.join();
    return *task.result();
  }

  platform::ManualExecutor loop_;
  // Must stay declared after loop_, whose clock its initializer reads.
  platform::MonotonicClock::time_point start_ = loop_.clocks().monotonicNow();
  std::shared_ptr<CoreState> core_ = std::make_shared<CoreState>();
  std::vector<Report> reports_;
  StopSignal stop_ = makeStopSignal();
};

// The delay is 2^(attempt - 1) seconds, capped at 16: attempt 4 gives 8 s, and attempt 5 reaches
// the cap. Attempt 0 counts like 1, and huge attempts must not overflow the doubling.
TEST(ReconnectDelayTest, DoublesFromOneSecondUpToSixteen) {
  const std::vector<std::pair<std::uint32_t, platform::Duration>> table{
      {0, 1s}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 16s}, {1000, 16s}, {UINT32_MAX, 16s}};
  for (const auto& [attempt, delay] : table) EXPECT_EQ(reconnect_delay(attempt), delay) << attempt;
}

// The decision rests on the error's text. "auth rejected" as the cause of a timeout doesn't count,
// and a failed read of the auth response remains retryable.
TEST(ReconnectDelayTest, OnlyAuthRejectionIsTerminal) {
  EXPECT_TRUE(is_terminal_auth_error(NativeError::make("subscriber auth rejected")));
  EXPECT_TRUE(is_terminal_auth_error(NativeError::make("publisher auth rejected")));
  EXPECT_FALSE(is_terminal_auth_error(NativeError::make("relay receiver connect timed out", "auth rejected")));
  EXPECT_FALSE(is_terminal_auth_error(NativeError::make("subscriber auth response read failed")));
}

// The waits of 1, 2, 4, 8 and 16 s add up to reconnects at 1, 3, 7, 15 and 31 s. The sixth failure
// ends the task with the connect error itself and adds no retry report, so the expected list stops
// at the sixth attempt.
TEST_F(ReceiverReconnectTest, SixConnectFailuresBackOffOneToSixteenSecondsThenFail) {
  ScriptedSteps steps(loop_);
  for (int i = 0; i < 6; ++i)
    steps.connectOutcomes.push_back(std::unexpected(NativeError::make("relay receiver connect timed out")));

  const auto result = run(steps, stop_.receiver);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "relay receiver connect timed out");
  EXPECT_EQ(steps.connects, 6);
  const std::vector<Report> expected{
      {1, 2, "connecting relay receiver", 0s},
      {1, 2, "relay receiver retry 1: relay receiver connect timed out", 0s},
      {1, 2, "reconnecting relay receiver", 1s},
      {1, 2, "relay receiver retry 2: relay receiver connect timed out", 1s},
      {1, 2, "reconnecting relay receiver", 3s},
      {1, 2, "relay receiver retry 3: relay receiver connect timed out", 3s},
      {1, 2, "reconnecting relay receiver", 7s},
      {1, 2, "relay receiver retry 4: relay receiver connect timed out", 7s},
      {1, 2, "reconnecting relay receiver", 15s},
      {1, 2, "relay receiver retry 5: relay receiver connect timed out", 15s},
      {1, 2, "reconnecting relay receiver", 31s},
  };
  EXPECT_EQ(reports_, expected);
  EXPECT_EQ(core_->stats()->connectAttempts.load(), 6u);
}

// A rejected login can't be cured by trying again, so the single report is the initial
// "connecting" one and no back-off follows.
TEST_F(ReceiverReconnectTest, AuthRejectionEndsAfterOneAttempt) {
  ScriptedSteps steps(loop_);
  steps.connectOutcomes.push_back(std::unexpected(NativeError::make("subscriber auth rejected")));

  const auto result = run(steps, stop_.receiver);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "subscriber auth rejected");
  EXPECT_EQ(steps.connects, 1);
  EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(ReceiverReconnectTest, ShortSessionsExhaustTheBudgetAndLongOnesResetIt) {
  ScriptedSteps steps(loop_);
  // A long session first: the count restarts at 1 (a 1 s wait), then five
  // short ones reach 6 and end the task.
  for (int i = 0; i < 6; ++i) steps.connectOutcomes.push_back({});
  steps.sessions.push_back({40s, NativeError::make("relay downlink task ended")});
  for (int i = 0; i < 5; ++i) steps.sessions.push_back({2s, NativeError::make("lost")});

  const auto result = run(steps, stop_.receiver);

  ASSERT_FALSE(result.has_value());
  // When sessions use up the budget, the text says that the attempts are exhausted and the last
  // session's error becomes the cause. This differs from connect failures, whose own error is
  // returned.
  EXPECT_EQ(result.error().text, "relay receiver reconnect attempts exhausted");
  EXPECT_EQ(result.error().cause, "lost");
  ASSERT_GE(reports_.size(), 4u);
  // Report 0 is the first "connecting". The 40 s session then ends at 40 s, and the next attempt
  // at 41 s shows that the wait was 1 s.
  EXPECT_EQ(reports_[1], (Report{3, 2, "relay receiver connected over relay protocol v2", 0s}));
  EXPECT_EQ(reports_[2], (Report{1, 2, "relay receiver disconnected: relay downlink task ended", 40s}));
  EXPECT_EQ(reports_[3], (Report{1, 2, "reconnecting relay receiver", 41s}));
  EXPECT_EQ(core_->stats()->snapshot().currentWinner, "relay-v2-receiver");
  // Waits after the short sessions: attempts 2, 3, 4, 5 -> 2, 4, 8, 16 s;
  // the fifth short session ends the task without a report.
  EXPECT_EQ(reports_[reports_.size() - 2],
            (Report{1, 2, "reconnecting relay receiver", 41s + 2s + 2s + 2s + 4s + 2s + 8s + 2s + 16s}));
  // The last attempt at 79 s did connect, so the final report is still the connected state 3,
  // although the task ends in an error 2 s later.
  EXPECT_EQ(reports_.back().state, 3);
}

// The stop fires at 500 ms, halfway through the first 1 s wait. It must cut the wait short: the
// last report carries 500 ms rather than 1 s, no second connect happens, and the result is a
// success.
TEST_F(ReceiverReconnectTest, StopDuringBackOffEndsNormally) {
  ScriptedSteps steps(loop_);
  steps.connectOutcomes.push_back(std::unexpected(NativeError::make("relay receiver connect timed out")));
  auto stopper = platform::spawn(loop_, [this]() -> asio::awaitable<void> {
    co_await platform::sleepFor(loop_, 500ms);
    stop_.sender.fire();
  });

  const auto result = run(steps, stop_.receiver);

  EXPECT_TRUE(result.has_value());
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back(), (Report{0, 0, "disconnect requested", 500ms}));
  EXPECT_EQ(steps.connects, 1);
}

// A session without an error is a deliberate end, so no reconnect follows it.
TEST_F(ReceiverReconnectTest, SessionThatEndsNormallyEndsTheTask) {
  ScriptedSteps steps(loop_);
  steps.connectOutcomes.push_back({});
  steps.sessions.push_back({5s, std::nullopt});

  const auto result = run(steps, stop_.receiver);

  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(steps.connects, 1);
}

}  // namespace
}  // namespace qel::native::transport_core
