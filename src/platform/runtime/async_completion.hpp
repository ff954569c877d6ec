// Turns a callback-style operation into a cancellable awaitable:
//
//   auto op = awaitCompletion<Result>([&](Completer<Result> done) -> CompletionCleanup {
//     thing.start([done](Result r) mutable { done(std::move(r)); });
//     return [&] { thing.forget(); };   // run if the wait is cancelled (may be empty)
//   });
//   Result r = co_await std::move(op);
//
// The first of "completed" and "cancelled" wins: a cancelled wait ends at
// once with operation_aborted (thrown as std::system_error) and the late
// real completion is ignored. A completer dropped without being called also
// ends the wait with operation_aborted, so a wait can never hang on an
// operation that was thrown away. The result is always posted to the
// waiting coroutine's executor, never run inside the call that completed it.
//
// This is the one bridge between a callback and a suspended coroutine in
// the runtime: AsyncWaiters (async_waiters.hpp) parks its waiters with it.
//
// Threads: the completer may be called from any thread, once; cancellation
// comes from the waiting coroutine's thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace qel::platform {

using CompletionCleanup = std::move_only_function<void()>;

namespace detail {

template <class T>
class PendingCompletion {
 public:
  using Resume = std::move_only_function<void(std::error_code, std::optional<T>)>;

  explicit PendingCompletion(Resume resume) : resume_(std::move(resume)) {}
  PendingCompletion(const PendingCompletion&) = delete;
  PendingCompletion& operator=(const PendingCompletion&) = delete;
  ~PendingCompletion() {
    if (!done_ && resume_) resume_(asio::error::operation_aborted, std::nullopt);
  }

  void complete(T value) {
    Resume resume;
    CompletionCleanup cleanup;
    {
      const std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      resume = std::move(resume_);
      cleanup = std::move(cleanup_);
    }
    resume(std::error_code{}, std::optional<T>(std::move(value)));
  }

  void abort() {
    Resume resume;
    CompletionCleanup cleanup;
    {
      const std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      resume = std::move(resume_);
      cleanup = std::move(cleanup_);
    }
    if (cleanup) cleanup();
    resume(asio::error::operation_aborted, std::nullopt);
  }

  void setCleanup(CompletionCleanup cleanup) {
    const std::lock_guard lock(mutex_);
    if (!done_) cleanup_ = std::move(cleanup);
  }

 private:
  std::mutex mutex_;
  // Guarded by mutex_.
  bool done_ = false;
  Resume resume_;
  CompletionCleanup cleanup_;
};

}  // namespace detail

// Hands the operation's result to the waiting coroutine. Copyable; the
// first call counts, later ones do nothing.
template <class T>
class Completer {
 public:
  explicit Completer(std::shared_ptr<detail::PendingCompletion<T>> pending) : pending_(std::move(pending)) {}
  void operator()(T value) const { pending_->complete(std::move(value)); }

 private:
  std::shared_ptr<detail::PendingCompletion<T>> pending_;
};

namespace detail {

template <class T, class Handler, class Start>
void startCompletion(Handler handler, Start& start) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto resume = [h = std::move(handler)](std::error_code error, std::optional<T> value) mutable {
    const auto target = asio::get_associated_executor(h);
    asio::post(target, [h = std::move(h), error, value = std::move(value)]() mutable {
      std::move(h)(error, std::move(value));
    });
  };
  auto pending = std::make_shared<PendingCompletion<T>>(std::move(resume));
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<PendingCompletion<T>>(pending)](asio::cancellation_type) {
      if (auto pending = weak.lock()) pending->abort();
    });
  }
  const std::weak_ptr<PendingCompletion<T>> weak = pending;
  CompletionCleanup cleanup = start(Completer<T>(std::move(pending)));
  if (cleanup) {
    if (auto alive = weak.lock()) alive->setCleanup(std::move(cleanup));
  }
}

}  // namespace detail

// `start(Completer<T>)` begins the operation and returns what undoes it on
// cancellation (or an empty function).
template <class T, class Start>
asio::awaitable<T> awaitCompletion(Start start) {
  auto operation = asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code, std::optional<T>)>(
      [start = std::move(start)](auto handler) mutable { detail::startCompletion<T>(std::move(handler), start); },
      asio::use_awaitable);
  std::optional<T> value = co_await std::move(operation);
  co_return std::move(*value);
}

}  // namespace qel::platform
