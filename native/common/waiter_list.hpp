// Wake-ups for coroutines waiting on a QUIC connection's events, and the
// cancellable wait on one or more such lists.
//
// Threads: the loop's thread only (as the QUIC layer).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace qel::native::detail {

class WaiterList {
 public:
  std::uint64_t add(std::move_only_function<void()> wake) {
    const auto id = nextId_++;
    waiters_.push_back({id, std::move(wake)});
    return id;
  }
  void remove(std::uint64_t id) {
    std::erase_if(waiters_, [id](const Waiter& waiter) { return waiter.id == id; });
  }
  void wakeAll() {
    auto woken = std::exchange(waiters_, {});
    for (auto& waiter : woken) waiter.wake();
  }
  std::size_t size() const { return waiters_.size(); }

 private:
  struct Waiter {
    std::uint64_t id;
    std::move_only_function<void()> wake;
  };
  std::uint64_t nextId_ = 0;
  std::vector<Waiter> waiters_;
};

// Returns at the next wakeAll() of any of `lists`; throws operation_aborted
// when cancelled. Leaves no entry behind in any list either way.
asio::awaitable<void> waitOn(std::vector<std::shared_ptr<WaiterList>> lists);

}  // namespace qel::native::detail
