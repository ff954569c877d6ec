// The start-up waiter and the state observations on virtual time, against a
// source whose state the test sets.
#include "transport/relay/quic_relay_startup_waiter.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/data/uuid.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "transport/relay/quic_relay_retry_schedule.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;

// A settable state source drives the waiter: registering an observer reports the current state at
// once, and set() reports each later one. The tests start a wait on a ManualExecutor, then change
// the state, advance virtual time or cancel the task, and check the result, that no observer is
// left behind and, in places, that no timer is. Instances must be owned by a shared_ptr, because
// addStateObserver relies on weak_from_this().
class FakeSource final : public QUICRelayStateSource, public std::enable_shared_from_this<FakeSource> {
 public:
  std::unique_ptr<QUICRelayStateObservation> addStateObserver(std::function<void(QUICRelayState)> observer) override {
    // Ids are not reused, so a late cancel cannot erase a newer observer.
    const int id = next++;
    observers[id] = observer;
    // Runs before the caller holds the observation, so a waiter can learn the deciding state while
    // still registering.
    observer(state);
    // The weak pointer lets an observation outlive its source; cancelling then does nothing.
    return std::make_unique<QUICRelayStateObservation>([weak = weak_from_this(), id] {
      if (const auto self = weak.lock()) self->observers.erase(id);
    });
  }
  void set(QUICRelayState newState) {
    state = newState;
    // Iterates over a copy because an observer may release its observation, which erases its entry
    // from the map.
    const auto copy = observers;
    for (const auto& [id, observer] : copy) observer(newState);
  }
  QUICRelayState state = QUICRelayState::connecting;
  std::map<int, std::function<void(QUICRelayState)>> observers;
  int next = 0;
};

struct Wait {
  platform::ManualExecutor& loop;
  std::optional<platform::Task<bool>> task;
  Wait(platform::ManualExecutor& l, std::shared_ptr<FakeSource> source, double timeout) : loop(l) {
    task.emplace(platform::spawn(loop, QUICRelayStartupWaiter::wait(loop, std::move(source), timeout)));
    // Runs the task up to its first real wait, so a decision that needs no time is visible once
    // the constructor returns.
    loop.runUntilIdle();
  }
  // nullopt means still waiting, which keeps that apart from a decided false.
  std::optional<bool> result() const {
    if (!task->isDone()) return std::nullopt;
    return task->result().value();
  }
};

TEST(QUICRelayStartupWaiter, DecidesOnTheFirstOfConnectedGivingUpTimeoutAndCancellation) {
  platform::ManualExecutor loop;
  struct Case {
    QUICRelayState initial;
    std::optional<bool> atOnce;
  };
  for (const Case c : {Case{QUICRelayState::connected, true}, Case{QUICRelayState::failed, false},
                       Case{QUICRelayState::disconnected, false}}) {
    auto source = std::make_shared<FakeSource>();
    source->state = c.initial;
    Wait wait(loop, source, 5.0);
    EXPECT_EQ(wait.result(), c.atOnce);
    EXPECT_TRUE(source->observers.empty());
    EXPECT_EQ(loop.pendingTimers(), 0u);
  }

  // Passing states change nothing; connected within the timeout decides.
  auto source = std::make_shared<FakeSource>();
  Wait connecting(loop, source, 5.0);
  for (auto state : {QUICRelayState::reconnecting, QUICRelayState::connecting, QUICRelayState::authenticating}) {
    source->set(state);
  }
  // 4 s of the 5 s timeout: still undecided, and the passing states have not ended the wait.
  loop.advance(4s);
  EXPECT_EQ(connecting.result(), std::nullopt);
  source->set(QUICRelayState::connected);
  loop.runUntilIdle();
  EXPECT_EQ(connecting.result(), true);
  EXPECT_TRUE(source->observers.empty());

  // The timeout decides false; zero or less at once.
  Wait timedOut(loop, source = std::make_shared<FakeSource>(), 2.0);
  // 1999 ms is one short of the 2.0 s timeout; the next millisecond reaches it exactly.
  loop.advance(1999ms);
  EXPECT_EQ(timedOut.result(), std::nullopt);
  loop.advance(1ms);
  EXPECT_EQ(timedOut.result(), false);
  EXPECT_TRUE(source->observers.empty());
  Wait immediate(loop, std::make_shared<FakeSource>(), -1.0);
  loop.runUntilIdle();
  EXPECT_EQ(immediate.result(), false);

  // Cancelling the waiting task decides false and lets go of the observer.
  Wait cancelled(loop, source = std::make_shared<FakeSource>(), 10.0);
  // The timeout is 10 s and the clock does not move, so only the cancellation can decide here.
  cancelled.task->cancel();
  loop.runUntilIdle();
  EXPECT_EQ(cancelled.result(), false);
  EXPECT_TRUE(source->observers.empty());
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(QUICRelayStateObservation, CancelsOnceAndOnRelease) {
  int runs = 0;
  {
    QUICRelayStateObservation observation([&] { ++runs; });
    observation.cancel();
    observation.cancel();
  }
  // Two cancels and the destructor add up to one run.
  EXPECT_EQ(runs, 1);
  {
    QUICRelayStateObservation released([&] { ++runs; });
  }
  EXPECT_EQ(runs, 2);
}

TEST(QUICRelayRetrySchedule, ConsumesOnlyTheArmedIdentityOnce) {
  QUICRelayRetrySchedule schedule;
  const auto other = platform::Uuid::generate();
  EXPECT_FALSE(schedule.consume(other));
  const auto armed = schedule.arm();
  // A mismatched identity must leave the armed one in place, or the next consume would fail.
  EXPECT_FALSE(schedule.consume(other));
  EXPECT_TRUE(schedule.consume(armed));
  EXPECT_FALSE(schedule.consume(armed));
}

}  // namespace
}  // namespace qel::transport
