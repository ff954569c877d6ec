/*
 * These tests drive the reconnect state machine on a manual executor, so hours of back-off pass in
 * virtual time without real waiting. startReconnecting begins a run that publishes a reconnecting
 * state, awaits the given attempt, and then connects, waits for the next try or gives up. The
 * fixture stores each published state and attempt with its time, and the tests compare those
 * lists. Much of the checking is about runs that end early, by a restart, reset, cancel, mark or
 * destruction: an ended run must publish nothing more.
 */
#include "core/reconnection_state_machine.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/manual_executor.hpp"
#include "platform/runtime/sleep.hpp"

namespace qel::core {
namespace {

using namespace std::chrono_literals;
using platform::Duration;

// Holds the loop, the machine and the recorded history. Nothing runs until a test advances the
// loop or runs it until idle, so calls made in between happen at one virtual instant.
class ReconnectionStateMachineTest : public ::testing::Test {
 protected:
  // Builds the machine (the service client's settings by default) and
  // records every published state with the virtual time it came at.
  void make(std::int64_t maxAttempts = 10, double initialDelay = 1.0, double maxDelay = 30.0, double multiplier = 2.0) {
    machine = ReconnectionStateMachine::create(loop, maxAttempts, initialDelay, maxDelay, multiplier);
    // Subscribing delivers the current state at once, so states[0] is the initial disconnected
    // state and index n holds the n-th state published after it.
    subscription = machine->statePublisher().subscribe([this](const ConnectionState& state) {
      states.push_back(state);
      stateTimes.push_back(elapsed());
    });
  }

  Duration elapsed() const { return loop.clocks().monotonicNow() - start; }

  // An attempt that records when it was made and answers `result`.
  ReconnectionStateMachine::Attempt attemptAnswering(bool result) {
    // The captures live in the lambda object and not in the coroutine's frame, so whoever holds
    // the Attempt must keep it alive until the coroutine has finished.
    return [this, result]() -> asio::awaitable<bool> {
      attemptTimes.push_back(elapsed());
      co_return result;
    };
  }

  // Declared first because start reads its clock. It is also destroyed last, after the machine
  // that was created on it.
  platform::ManualExecutor loop;
  platform::MonotonicClock::time_point start = loop.clocks().monotonicNow();
  std::shared_ptr<ReconnectionStateMachine> machine;
  // Keeps the recording callback attached; without this member the subscription would end inside
  // make.
  platform::Subscription subscription;
  std::vector<ConnectionState> states;
  std::vector<Duration> stateTimes;
  std::vector<Duration> attemptTimes;
};

TEST_F(ReconnectionStateMachineTest, StartsDisconnectedWithNothingRunning) {
  make();
  EXPECT_EQ(machine->state(), ConnectionState::disconnected());
  EXPECT_EQ(machine->currentAttempt(), 0);
  EXPECT_EQ(machine->reconnectGeneration(), 0u);
  EXPECT_FALSE(machine->hasReconnectTask());
  EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::disconnected()}));
}

TEST_F(ReconnectionStateMachineTest, BacksOffExponentiallyUpToTheCapThenFails) {
  make();
  machine->startReconnecting(attemptAnswering(false));
  // An hour is far beyond the 181 s the whole run needs, so a stray eleventh attempt would show up
  // in the lists.
  loop.advance(1h);

  // Waits of 1, 2, 4, 8, 16, 30, 30, 30, 30 s between the ten attempts ...
  const std::vector<Duration> expectedAttempts{0s, 1s, 3s, 7s, 15s, 31s, 61s, 91s, 121s, 151s};
  EXPECT_EQ(attemptTimes, expectedAttempts);

  // ... each announced as it starts, then a last 30 s wait and no eleventh.
  ASSERT_EQ(states.size(), 12u);
  for (std::int64_t attempt = 1; attempt <= 10; ++attempt) {
    const auto index = static_cast<std::size_t>(attempt);
    EXPECT_EQ(states[index], ConnectionState::reconnecting(attempt));
    EXPECT_EQ(stateTimes[index], expectedAttempts[index - 1]);
  }
  EXPECT_EQ(states.back(), ConnectionState::failed("Max reconnection attempts (10) exceeded"));
  EXPECT_EQ(stateTimes.back(), 181s);
  EXPECT_FALSE(machine->hasReconnectTask());
  // The counter has moved past the limit of 10: going to 11 is what ends the run, after the last
  // wait and without another attempt.
  EXPECT_EQ(machine->currentAttempt(), 11);
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(ReconnectionStateMachineTest, ZeroAttemptsFailsAtOnceWithoutTrying) {
  make(0);
  // The attempt would succeed if called, so the failure can come only from the limit being checked
  // before the first try.
  machine->startReconnecting(attemptAnswering(true));
  loop.runUntilIdle();
  EXPECT_TRUE(attemptTimes.empty());
  EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::disconnected(),
                                                  ConnectionState::failed("Max reconnection attempts (0) exceeded")}));
}

TEST_F(ReconnectionStateMachineTest, ImmediateSuccessConnects) {
  make();
  machine->startReconnecting(attemptAnswering(true));
  loop.runUntilIdle();
  EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::disconnected(), ConnectionState::reconnecting(1),
                                                  ConnectionState::connected()}));
  // Success sets the counter back to 0, unlike giving up, which leaves it past the limit.
  EXPECT_EQ(machine->currentAttempt(), 0);
  EXPECT_FALSE(machine->hasReconnectTask());
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(ReconnectionStateMachineTest, ErrorsCountAsFailedAttempts) {
  make();
  int calls = 0;
  machine->startReconnecting([&]() -> asio::awaitable<bool> {
    // The throw comes out of the co_await in the run. It has to count like a false answer, or one
    // refused connection would end the retries.
    if (++calls == 1) throw std::runtime_error("connection refused");
    co_return true;
  });
  // Stopping 1 ms short and then adding it pins the second try to exactly 1 s after the first.
  loop.advance(999ms);
  EXPECT_EQ(calls, 1);
  loop.advance(1ms);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(machine->state(), ConnectionState::connected());
}

TEST_F(ReconnectionStateMachineTest, ResetWhileWaitingEndsTheRunSilently) {
  make();
  machine->startReconnecting(attemptAnswering(false));
  // Halfway through the first 1 s wait, so the run is asleep and its timer has to be cancelled, as
  // the pending timer check confirms.
  loop.advance(500ms);
  machine->reset();
  loop.advance(1h);
  EXPECT_EQ(attemptTimes.size(), 1u);
  EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::disconnected(), ConnectionState::reconnecting(1),
                                                  ConnectionState::disconnected()}));
  EXPECT_EQ(machine->currentAttempt(), 0);
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(ReconnectionStateMachineTest, StartingTwiceLetsOnlyTheSecondRunPublish) {
  make();
  std::vector<char> calledRuns;
  auto attemptOf = [&](char run) -> ReconnectionStateMachine::Attempt {
    return [&calledRuns, run]() -> asio::awaitable<bool> {
      calledRuns.push_back(run);
      co_return false;
    };
  };
  // Both starts happen before the loop runs. Run a is replaced before its first step, so its
  // attempt is not called and its reconnecting state is not published.
  machine->startReconnecting(attemptOf('a'));
  machine->startReconnecting(attemptOf('b'));
  loop.runUntilIdle();
  EXPECT_EQ(calledRuns, (std::vector<char>{'b'}));
  EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::disconnected(), ConnectionState::reconnecting(1)}));

  // A restart in the middle of a back-off begins again at attempt 1.
  loop.advance(6s);  // attempts 2 and 3 of run b (at 1 s and 3 s)
  // At 6 s run b is waiting for its fourth attempt, due at 7 s.
  machine->startReconnecting(attemptOf('c'));
  loop.runUntilIdle();
  EXPECT_EQ(calledRuns, (std::vector<char>{'b', 'b', 'b', 'c'}));
  EXPECT_EQ(states.back(), ConnectionState::reconnecting(1));
  // Now it is 7 s, the moment run b would have tried again as attempt 4. Seeing c and attempt 2
  // shows that the old timer has no effect.
  loop.advance(1s);
  EXPECT_EQ(calledRuns.back(), 'c');
  EXPECT_EQ(states.back(), ConnectionState::reconnecting(2));
}

TEST_F(ReconnectionStateMachineTest, AnAttemptStillInFlightWhenTheRunEndsIsIgnored) {
  make();
  // Swallows whatever the sleep throws and still answers true, so the late success must be dropped
  // by the run itself and not by the attempt's good behaviour.
  machine->startReconnecting([this]() -> asio::awaitable<bool> {
    try {
      co_await platform::sleepFor(loop, 5s);  // a slow connect
    } catch (...) {}
    co_return true;  // answers even when cancelled
  });
  loop.advance(1s);
  // The attempt is 1 s into its 5 s sleep here. Unlike reset, cancel publishes nothing and leaves
  // the attempt counter at 1.
  machine->cancel();  // the state stays as it was
  loop.advance(10s);
  EXPECT_EQ(states, (std::vector<ConnectionState>{ConnectionState::disconnected(), ConnectionState::reconnecting(1)}));
  EXPECT_EQ(machine->currentAttempt(), 1);
  EXPECT_FALSE(machine->hasReconnectTask());

  machine->startReconnecting(attemptAnswering(false));
  loop.advance(500ms);
  // Ends the run 500 ms before its second try is due, so the hour that follows adds no attempt and
  // connected stays the last state.
  machine->markConnected();
  loop.advance(1h);
  EXPECT_EQ(states.back(), ConnectionState::connected());
  EXPECT_EQ(attemptTimes.size(), 1u);
}

TEST_F(ReconnectionStateMachineTest, PlainMarksPublishWithoutTouchingTheRun) {
  make();
  machine->startReconnecting(attemptAnswering(false));
  loop.runUntilIdle();
  // The generation is compared before and after to show that these two marks do not start or end a
  // run, although both publish a state.
  const auto generation = machine->reconnectGeneration();
  machine->markConnecting();
  machine->markDisconnected();
  EXPECT_EQ(machine->reconnectGeneration(), generation);
  EXPECT_TRUE(machine->hasReconnectTask());
  loop.advance(1s);
  // The run goes on over the marked state: its next attempt, due at 1 s, publishes reconnecting
  // again.
  EXPECT_EQ(states.back(), ConnectionState::reconnecting(2));
}

TEST_F(ReconnectionStateMachineTest, DroppingTheMachineEndsItsRun) {
  make();
  machine->startReconnecting(attemptAnswering(false));
  loop.runUntilIdle();
  // This resets the shared pointer and not the state machine, so it drops the fixture's reference.
  // A run that kept the machine alive would go on trying during the next hour.
  machine.reset();
  loop.advance(1h);
  EXPECT_EQ(attemptTimes.size(), 1u);
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(ReconnectionStateMachineTest, WaitsStayWithinZeroAndTheCeiling) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr auto maxAttempt = std::numeric_limits<std::int64_t>::max();
  struct Case {
    double initialDelay, maxDelay, multiplier;
    std::int64_t attempt;
    Duration expected;
  };
  // The wait after attempt n is initialDelay * multiplier^(n - 1), capped at maxDelay: 0.5 * 1.5^2
  // is 1.125 s, and 2^5 = 32 is cut to 30. A NaN product gives the ceiling, but a ceiling that is
  // NaN itself gives no wait. With an infinite ceiling the result stops at the largest Duration
  // instead of overflowing in the conversion.
  const Case cases[] = {
      {1.0, 30.0, 2.0, 1, 1s},
      {1.0, 30.0, 2.0, 5, 16s},
      {1.0, 30.0, 2.0, 6, 30s},
      {1.0, 30.0, 2.0, 1000, 30s},
      {1.0, 30.0, 2.0, maxAttempt, 30s},
      {0.5, 30.0, 1.5, 3, 1125ms},
      {0.0, 30.0, inf, 3, 30s},                // 0 * inf is NaN: the ceiling
      {-1.0, 30.0, 2.0, 2, Duration::zero()},  // negative: no wait
      {1.0, std::nan(""), 2.0, 2, Duration::zero()},
      {1.0, inf, 2.0, maxAttempt, Duration::max()},  // never overflows
  };
  for (const auto& c : cases) {
    // Hides the fixture's machine on purpose. make is not called in this test, since delayAfter
    // can be asked directly without a run.
    const auto machine = ReconnectionStateMachine::create(loop, 10, c.initialDelay, c.maxDelay, c.multiplier);
    EXPECT_EQ(machine->delayAfter(c.attempt), c.expected)
        << c.initialDelay << " " << c.maxDelay << " " << c.multiplier << " " << c.attempt;
  }
}

// The recorded lists above are compared with this equality, so it must see the attempt number and
// the failure text and not just the case.
TEST(ConnectionState, EqualityIsCaseAndPayload) {
  EXPECT_EQ(ConnectionState::reconnecting(2), ConnectionState::reconnecting(2));
  EXPECT_NE(ConnectionState::reconnecting(2), ConnectionState::reconnecting(3));
  EXPECT_NE(ConnectionState::failed("a"), ConnectionState::failed("b"));
  EXPECT_NE(ConnectionState::connecting(), ConnectionState::connected());
  EXPECT_EQ(ConnectionState(), ConnectionState::disconnected());
  EXPECT_EQ(ConnectionState::failed("x").description(), "failed(x)");
  EXPECT_EQ(ConnectionState::reconnecting(4).description(), "reconnecting(4)");
}

}  // namespace
}  // namespace qel::core
