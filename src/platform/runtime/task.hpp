// Tasks: coroutines started on a run loop, with a handle to cancel and join
// them.
//
//   auto task = platform::spawn(loop, [&]() -> asio::awaitable<int> {
//     co_await platform::sleepFor(loop, 1s);
//     co_return 42;
//   });
//   task.cancel();                   // asio cancellation (terminal)
//   co_await task.joined();          // from a coroutine: wait for the end
//   task.join();                     // from outside: block (ManualExecutor: drive)
//   task.result();                   // Outcome<int>: the value or the exception
//
// Cancellation is asio's: the operation the task is suspended in (a sleep, a
// socket read, a join) ends with operation_aborted, and every later co_await
// of the task throws it, so a task that does not catch it ends there. A task
// cancelled before it started never runs its body. A callable given to
// spawn() stays alive until its coroutine ends, so lambda captures are safe.
// Dropping a handle neither cancels nor waits.
//
// Threads: the task runs on its loop's thread. Every handle member may be
// called from any thread (cancel() from elsewhere takes effect when the loop
// next runs). join() must not be called on the task's own loop thread, except
// on a ManualExecutor, where it drives the loop (virtual time included).
// A handle stays safe to cancel and inspect after its loop is gone (a task
// that had not ended by then never will; join() then throws).
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>

#include "platform/runtime/async_waiters.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::platform {

// How a task ended: its value, or the exception that ended it.
template <class T>
using Outcome = std::expected<T, std::exception_ptr>;

// True when `error` is the operation_aborted that cancellation raises.
bool isCancellation(const std::exception_ptr& error);

template <class T>
class Task;

namespace detail {

template <class T>
struct TaskState {
  TaskState(RunLoop& runLoop) : loop(&runLoop), executor(runLoop.executor()), loopLifetime(runLoop.lifetime()) {}

  bool isDone() const {
    const std::lock_guard lock(mutex);
    return done;
  }

  // Loop thread, once, after the coroutine has ended.
  void finish(std::exception_ptr uncaught) {
    if (!uncaught && !pendingOutcome)
      uncaught = std::make_exception_ptr(std::logic_error("task ended without an outcome"));
    auto ending = uncaught ? Outcome<T>(std::unexpected(uncaught)) : std::move(*pendingOutcome);
    std::move_only_function<void(Outcome<T>&)> notify;
    {
      const std::lock_guard lock(mutex);
      outcome.emplace(std::move(ending));
      done = true;
      notify = std::move(onFinish);
    }
    finished.notify_all();
    joiners.notifyAll();
    if (notify) notify(*outcome);
  }

  RunLoop* const loop;
  const RunLoop::Executor executor;
  const std::weak_ptr<const void> loopLifetime;
  std::atomic<bool> cancelRequested{false};

  // Loop thread only.
  asio::cancellation_signal signal;
  std::optional<Outcome<T>> pendingOutcome;

  mutable std::mutex mutex;
  std::condition_variable finished;
  // Guarded by mutex; `outcome` never changes once `done` is set.
  bool done = false;
  std::optional<Outcome<T>> outcome;
  std::move_only_function<void(Outcome<T>&)> onFinish;

  AsyncWaiters joiners;
};

template <class T, class F>
asio::awaitable<void> runTask(std::shared_ptr<TaskState<T>> state, F makeWork) {
  try {
    // A cancel() from another thread, or from outside the loop, may still be
    // on its way to the task's cancellation slot.
    if (state->cancelRequested) throw std::system_error(asio::error::operation_aborted);
    if constexpr (std::is_void_v<T>) {
      co_await makeWork();
      state->pendingOutcome.emplace();
    } else {
      state->pendingOutcome.emplace(co_await makeWork());
    }
  } catch (...) {
    state->pendingOutcome.emplace(std::unexpected(std::current_exception()));
  }
}

template <class F>
using AwaitableValue = typename std::invoke_result_t<F&>::value_type;

// `onFinish` runs on the loop thread once the task has ended, with its
// outcome (which it may move from).
template <class F, class T = AwaitableValue<F>>
std::shared_ptr<TaskState<T>> startTask(
    RunLoop& loop, F makeWork, std::type_identity_t<std::move_only_function<void(Outcome<T>&)>> onFinish = {}) {
  auto state = std::make_shared<TaskState<T>>(loop);
  state->onFinish = std::move(onFinish);
  asio::co_spawn(state->executor, runTask<T>(state, std::move(makeWork)),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [state](std::exception_ptr uncaught) { state->finish(uncaught); }));
  return state;
}

template <class T>
auto wrapAwaitable(asio::awaitable<T> work) {
  return [work = std::move(work)]() mutable { return std::move(work); };
}

struct TaskAccess {
  template <class T>
  static Task<T> make(std::shared_ptr<TaskState<T>> state) {
    return Task<T>(std::move(state));
  }
};

}  // namespace detail

template <class T = void>
class Task {
 public:
  // Asks the task to stop; idempotent, no effect once it has ended.
  void cancel() const {
    state_->cancelRequested = true;
    const auto alive = state_->loopLifetime.lock();
    if (!alive) return;
    auto emit = [state = state_] {
      if (!state->isDone()) state->signal.emit(asio::cancellation_type::terminal);
    };
    if (state_->executor.running_in_this_thread()) {
      emit();
    } else {
      asio::post(state_->executor, std::move(emit));
    }
  }

  bool isCancelled() const { return state_->cancelRequested; }
  bool isDone() const { return state_->isDone(); }

  // Blocks until the task has ended. See the thread note above.
  void join() const {
    const auto& state = state_;
    if (state->isDone()) return;
    if (state->loopLifetime.expired()) throw std::logic_error("Task::join after the task's loop was destroyed");
    if (state->loop->driveUntil([&state] { return state->isDone(); })) return;
    if (state->executor.running_in_this_thread()) {
      throw std::logic_error("Task::join on the task's own loop thread would never return");
    }
    std::unique_lock lock(state->mutex);
    state->finished.wait(lock, [&state] { return state->done; });
  }

  // Waits, from a coroutine on any loop, until the task has ended; does not
  // rethrow the task's exception (see result()). Throws operation_aborted
  // only when the waiting coroutine itself is cancelled.
  asio::awaitable<void> joined() const {
    return state_->joiners.waitUnless([state = state_] { return state->isDone(); });
  }

  // How the task ended. Only once isDone(); throws std::logic_error before.
  const Outcome<T>& result() const {
    const std::lock_guard lock(state_->mutex);
    if (!state_->done) throw std::logic_error("Task::result before the task ended");
    return *state_->outcome;
  }

 private:
  friend struct detail::TaskAccess;

  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `makeWork()` (a callable returning asio::awaitable<T>) on `loop`.
template <class F>
requires std::is_invocable_v < std::decay_t<F>
& > auto spawn(RunLoop& loop, F&& makeWork) {
  return detail::TaskAccess::make(detail::startTask(loop, std::decay_t<F>(std::forward<F>(makeWork))));
}

// Starts an awaitable on `loop`.
template <class T>
Task<T> spawn(RunLoop& loop, asio::awaitable<T> work) {
  return spawn(loop, detail::wrapAwaitable(std::move(work)));
}

}  // namespace qel::platform
