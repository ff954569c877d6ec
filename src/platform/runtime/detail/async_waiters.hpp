// Coroutines suspended until something happens: the wake-up list under Task
// joins and TaskGroup::next(). Internal to the platform task types.
//
// Threads: wait() and notifyAll() may be called from any thread; a waiter
// resumes on its own coroutine's executor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace qel::platform::detail {

class AsyncWaiters {
 public:
  // Returns at once when `ready()` holds (checked under the list's lock, so a
  // notifyAll() cannot slip in between), otherwise when notifyAll() is next
  // called. Throws operation_aborted when the waiting coroutine is cancelled.
  asio::awaitable<void> waitUnless(std::function<bool()> ready) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        [shared = shared_, ready = std::move(ready)](auto handler) mutable {
          start(shared, ready, std::move(handler));
        },
        asio::use_awaitable);
  }

  void notifyAll() {
    std::vector<Waiter> woken;
    {
      const std::lock_guard lock(shared_->mutex);
      woken.swap(shared_->waiters);
    }
    for (auto& waiter : woken) waiter.resume(std::error_code{});
  }

 private:
  struct Waiter {
    std::uint64_t id;
    std::move_only_function<void(std::error_code)> resume;
  };
  struct Shared {
    std::mutex mutex;
    std::uint64_t nextId = 0;        // guarded by mutex
    std::vector<Waiter> waiters;     // guarded by mutex
  };

  template <class Handler>
  static void start(const std::shared_ptr<Shared>& shared, const std::function<bool()>& ready, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto resume = [h = std::move(handler)](std::error_code error) mutable {
      const auto target = asio::get_associated_executor(h);
      asio::post(target, [h = std::move(h), error]() mutable { std::move(h)(error); });
    };
    // The slot is assigned before the waiter can be woken: once woken, the
    // waiter's own thread may clear the slot at any moment.
    std::unique_lock lock(shared->mutex);
    const auto id = shared->nextId++;
    lock.unlock();
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Shared>(shared), id](asio::cancellation_type) {
        const auto shared = weak.lock();
        if (!shared) return;
        std::unique_lock lock(shared->mutex);
        auto& waiters = shared->waiters;
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
          if (it->id != id) continue;
          auto waiter = std::move(*it);
          waiters.erase(it);
          lock.unlock();
          waiter.resume(asio::error::operation_aborted);
          return;
        }
      });
    }
    lock.lock();
    if (ready()) {
      lock.unlock();
      resume(std::error_code{});
      return;
    }
    shared->waiters.push_back(Waiter{id, std::move(resume)});
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace qel::platform::detail
