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
// A completion whose loop is gone is dropped, never run: when a loop's
// io_context shuts down (the loop is destroyed), every wait still pending on
// it is destroyed with the loop's other unfinished work, and a completer
// called afterwards (a probe on another thread that finishes late) does
// nothing. The cleanup of such a wait is dropped too, not run.
//
// Threads: the completer may be called from any thread, once; cancellation
// comes from the waiting coroutine's thread. Each loop's pending completions
// share one mutex (PendingCompletions), a leaf lock: under it they only
// post, never run anything.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

namespace qel::platform {

using CompletionCleanup = std::move_only_function<void()>;

namespace detail {

class PendingCompletionBase;

// The completions pending on one execution context (a loop's io_context),
// shared with each of them, since a completer may outlive the context. Its
// mutex guards the state of every one of them.
class PendingCompletions {
 public:
  // The set of `context`, made on first use. Any thread.
  static std::shared_ptr<PendingCompletions> of(asio::execution_context& context);

  std::mutex& mutex() { return mutex_; }

  // Under mutex(). add() is false once the context has shut down.
  bool add(PendingCompletionBase& pending);
  void remove(PendingCompletionBase& pending);

  // The context is shutting down (it is being destroyed): takes every
  // waiter that has not been posted yet out of its completion, and destroys
  // it after the lock is released, while the context still takes what a
  // waiter's destruction posts to it.
  void dropAll();

 private:
  std::mutex mutex_;
  // Guarded by mutex_.
  bool closed_ = false;
  std::list<PendingCompletionBase*> pending_;
};

class PendingCompletionBase {
 public:
  using Dropped = std::vector<std::move_only_function<void()>>;

 protected:
  PendingCompletionBase() = default;
  ~PendingCompletionBase() = default;

 private:
  friend class PendingCompletions;
  // Under the set's mutex: ends the completion without running anything,
  // moving its waiter and cleanup into `dropped` to be destroyed unlocked.
  virtual void drop(Dropped& dropped) = 0;
  // Guarded by the set's mutex.
  std::list<PendingCompletionBase*>::iterator position_;
};

template <class T>
class PendingCompletion final : public PendingCompletionBase {
 public:
  using Resume = std::move_only_function<void(std::error_code, std::optional<T>)>;

  PendingCompletion(std::shared_ptr<PendingCompletions> set, Resume resume)
      : set_(std::move(set)), resume_(std::move(resume)) {
    const std::lock_guard lock(set_->mutex());
    enlisted_ = set_->add(*this);
    // Begun while its loop shuts down: it ends with the loop.
    if (!enlisted_) done_ = true;
  }
  PendingCompletion(const PendingCompletion&) = delete;
  PendingCompletion& operator=(const PendingCompletion&) = delete;
  ~PendingCompletion() {
    const std::lock_guard lock(set_->mutex());
    if (!done_ && resume_) std::exchange(resume_, nullptr)(asio::error::operation_aborted, std::nullopt);
    if (enlisted_) set_->remove(*this);
  }

  void complete(T value) {
    CompletionCleanup cleanup;  // destroyed unlocked
    const std::lock_guard lock(set_->mutex());
    if (done_) return;
    done_ = true;
    cleanup = std::exchange(cleanup_, nullptr);
    // Posted under the lock, so the loop cannot shut down in between.
    std::exchange(resume_, nullptr)(std::error_code{}, std::optional<T>(std::move(value)));
  }

  void abort() {
    CompletionCleanup cleanup;
    {
      const std::lock_guard lock(set_->mutex());
      if (done_) return;
      done_ = true;
      cleanup = std::exchange(cleanup_, nullptr);
    }
    if (cleanup) cleanup();
    // The waiter stays in place until now, so a shutdown meanwhile drops it.
    const std::lock_guard lock(set_->mutex());
    if (resume_) std::exchange(resume_, nullptr)(asio::error::operation_aborted, std::nullopt);
  }

  void setCleanup(CompletionCleanup cleanup) {
    const std::lock_guard lock(set_->mutex());
    if (!done_) cleanup_ = std::move(cleanup);
  }

 private:
  void drop(Dropped& dropped) override {
    done_ = true;
    if (resume_) dropped.emplace_back([resume = std::exchange(resume_, nullptr)] {});
    if (cleanup_) dropped.emplace_back([cleanup = std::exchange(cleanup_, nullptr)] {});
  }

  const std::shared_ptr<PendingCompletions> set_;
  // Guarded by set_->mutex().
  bool enlisted_ = false;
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
  auto& context = asio::query(asio::get_associated_executor(handler), asio::execution::context);
  auto resume = [h = std::move(handler)](std::error_code error, std::optional<T> value) mutable {
    const auto target = asio::get_associated_executor(h);
    asio::post(target, [h = std::move(h), error, value = std::move(value)]() mutable {
      std::move(h)(error, std::move(value));
    });
  };
  auto pending = std::make_shared<PendingCompletion<T>>(PendingCompletions::of(context), std::move(resume));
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
