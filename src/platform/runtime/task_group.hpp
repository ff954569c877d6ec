// A group of child tasks whose results are taken in the order the children
// finish.
//
//   TaskGroup<Reply> group(loop);
//   for (auto& server : servers) group.spawn([&, server] { return ask(server); });
//   while (auto outcome = co_await group.next()) {
//     if (*outcome) { use(**outcome); break; }     // first good answer wins
//   }
//   group.cancelAll();          // cancel the rest ...
//   co_await group.waitAll();   // ... and wait until they have all ended
//
// Destroying the group cancels the children still running, without waiting
// for them (it cannot wait: destructors do not suspend).
//
// Threads: all members on the loop's thread; the children run there too.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/runtime/async_waiters.hpp"
#include "platform/runtime/task.hpp"

namespace qel::platform {

template <class T = void>
class TaskGroup {
 public:
  explicit TaskGroup(RunLoop& loop) : loop_(loop) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { cancelAll(); }

  // Starts a child: an asio::awaitable<T>, or a callable returning one.
  template <class W>
  void spawn(W&& work) {
    std::erase_if(shared_->children, [](const Task<T>& child) { return child.isDone(); });
    ++shared_->running;
    auto onFinish = [weak = std::weak_ptr<Shared>(shared_)](Outcome<T>& outcome) {
      const auto shared = weak.lock();
      if (!shared) return;
      --shared->running;
      shared->finished.push_back(std::move(outcome));
      shared->changed.notifyAll();
    };
    shared_->children.push_back(
        detail::TaskAccess::make(detail::startTask(loop_, asCallable(std::forward<W>(work)), std::move(onFinish))));
  }

  // The outcome of the next child to finish, in finishing order (outcomes not
  // yet taken come first); nullopt once every child's outcome has been taken.
  asio::awaitable<std::optional<Outcome<T>>> next() {
    const auto shared = shared_;
    while (shared->finished.empty() && shared->running > 0) {
      // Built before the co_await: g++ 12 destroys a lambda temporary twice
      // when it sits in the same expression as a co_await.
      auto changed = shared->changed.waitUnless([shared] { return !shared->finished.empty() || shared->running == 0; });
      co_await std::move(changed);
    }
    if (shared->finished.empty()) co_return std::nullopt;
    auto outcome = std::move(shared->finished.front());
    shared->finished.pop_front();
    co_return std::optional<Outcome<T>>(std::move(outcome));
  }

  void cancelAll() {
    for (const auto& child : shared_->children) child.cancel();
  }

  // Waits until no child is running. Outcomes not yet taken stay for next().
  asio::awaitable<void> waitAll() {
    const auto shared = shared_;
    while (shared->running > 0) {
      auto changed = shared->changed.waitUnless([shared] { return shared->running == 0; });
      co_await std::move(changed);
    }
  }

  // Children started and not yet finished.
  std::size_t running() const { return shared_->running; }

 private:
  // Loop thread only. Children refer to it weakly, so the group may go first.
  struct Shared {
    std::vector<Task<T>> children;
    std::deque<Outcome<T>> finished;
    std::size_t running = 0;
    AsyncWaiters changed;
  };

  template <class W>
  static auto asCallable(W&& work) {
    if constexpr (std::is_invocable_v<std::decay_t<W>&>) {
      static_assert(std::is_same_v<detail::AwaitableValue<std::decay_t<W>>, T>, "a child must produce the group's T");
      return std::decay_t<W>(std::forward<W>(work));
    } else {
      return detail::wrapAwaitable(asio::awaitable<T>(std::forward<W>(work)));
    }
  }

  RunLoop& loop_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace qel::platform
