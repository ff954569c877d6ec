// Operations a loopback room service may fail or hold back (its fault
// hooks), as both the in-process link and a room server run them.
//
// Threads: the strand's only.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/room/loopback_room.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::platform::room {

// Operations that the service may fail or hold back, run one at a time in
// the order they were handed in: a held-back publish keeps the ones after
// it waiting, so data still arrives in order.
class FaultedOperations {
 public:
  using Run = std::move_only_function<void(const std::optional<RoomError>& failure)>;
  using TakeFault = std::function<LoopbackFault()>;

  FaultedOperations(RunLoop& strand, TakeFault takeFault) : strand_(strand), takeFault_(std::move(takeFault)) {}

  void push(Run run) {
    queue_.push_back(std::move(run));
    pump();
  }

  std::size_t waiting() const { return queue_.size(); }

  // Fails everything still waiting.
  void failAll(const RoomError& error) {
    auto waiting = std::exchange(queue_, {});
    if (timer_) timer_->cancel();
    timer_.reset();
    for (auto& run : waiting) run(error);
  }

 private:
  void pump() {
    while (!queue_.empty() && !timer_) {
      auto fault = takeFault_();
      if (fault.delay > Duration::zero()) {
        timer_ = strand_.after(fault.delay, [this, alive = std::weak_ptr<int>(lifetime_), fault]() mutable {
          if (alive.expired()) return;
          timer_.reset();
          runFront(fault.failure);
          pump();
        });
        return;
      }
      runFront(fault.failure);
    }
  }

  void runFront(const std::optional<RoomError>& failure) {
    auto run = std::move(queue_.front());
    queue_.pop_front();
    run(failure);
  }

  RunLoop& strand_;
  TakeFault takeFault_;
  std::deque<Run> queue_;
  std::optional<TimerHandle> timer_;
  std::shared_ptr<int> lifetime_ = std::make_shared<int>();
};

}  // namespace qel::platform::room
