// The asynchronous runtime a native library handle owns: two worker loops
// (each a SerialQueue, on which session coroutines run for their whole life,
// since the QUIC layer is single-threaded per loop) and one thread for
// blocking work such as name resolution.
//
//   auto runtime = NativeRuntime::create({"qel.native.transport-core", "qel-ntc-worker", "qel-ntc-block"});
//   auto& loop = runtime->worker();
//   runtime->spawn(loop, [&loop]() -> asio::awaitable<void> { ... });
//   auto lookup = runtime->blocking([] { return resolve(); });   // inside a task; named first (g++ 12)
//   auto addresses = co_await std::move(lookup);
//   runtime->shutdown();   // cancels every task, waits for them, stops the threads
//
// Threads: create, worker, spawn and shutdown from any thread (shutdown
// never from one of the runtime's own threads: it waits for them).
// blocking() from a coroutine running on one of the worker loops; it
// resumes there.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/runtime/async_completion.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "platform/runtime/task.hpp"

namespace qel::native {

struct NativeRuntimeNames {
  std::string label;           // for logs, e.g. "qel.native.transport-core"
  std::string workerThread;    // at most 15 bytes, e.g. "qel-ntc-worker"
  std::string blockingThread;  // at most 15 bytes, e.g. "qel-ntc-block"
};

class NativeRuntime {
 public:
  static constexpr std::size_t kWorkerCount = 2;

  // Null when a thread cannot be started.
  static std::unique_ptr<NativeRuntime> create(const NativeRuntimeNames& names);
  ~NativeRuntime();
  NativeRuntime(const NativeRuntime&) = delete;
  NativeRuntime& operator=(const NativeRuntime&) = delete;

  // The worker loops in turn, so sessions spread over both. Only before
  // shutdown(), which stops them.
  platform::RunLoop& worker();
  platform::RunLoop& worker(std::size_t index) { return *workers_.at(index); }

  // Starts `makeAwaitable()` (returning asio::awaitable<void>) on `loop`,
  // detached from the caller but tracked, so shutdown() can cancel and join
  // it. Does nothing once shutdown() has begun.
  template <class F>
  void spawn(platform::RunLoop& loop, F makeAwaitable) {
    const std::lock_guard lock(mutex_);
    if (shuttingDown_) return;
    std::erase_if(tasks_, [](const platform::Task<void>& task) { return task.isDone(); });
    tasks_.push_back(platform::spawn(loop, std::move(makeAwaitable)));
  }

  // Runs `work()` on the blocking thread and returns its result on the
  // calling coroutine's loop. Cancelling the wait returns at once
  // (operation_aborted); the work itself runs to its end and its result is
  // dropped. `work` must return a value (not void).
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> blocking(F work) {
    using Result = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<Result>, "blocking work returns a value");
    auto* blockingLoop = blocking_.get();
    auto start = [blockingLoop,
                  work = std::move(work)](platform::Completer<Result> done) mutable -> platform::CompletionCleanup {
      blockingLoop->post([work = std::move(work), done]() mutable {
        // Work that throws has no result: the waiter ends with
        // operation_aborted when its completer goes.
        try {
          done(work());
        } catch (...) {}
      });
      return {};
    };
    auto operation = platform::awaitCompletion<Result>(std::move(start));
    co_return co_await std::move(operation);
  }

  // Cancels every tracked task, waits until each has ended, then stops the
  // blocking thread and the workers. Idempotent.
  void shutdown();

  const std::string& label() const { return label_; }

 private:
  NativeRuntime() = default;

  std::string label_;
  std::vector<std::unique_ptr<platform::SerialQueue>> workers_;
  std::unique_ptr<platform::SerialQueue> blocking_;
  std::atomic<std::size_t> next_{0};

  std::mutex mutex_;
  // Guarded by mutex_.
  bool shuttingDown_ = false;
  bool stopped_ = false;
  std::vector<platform::Task<void>> tasks_;
};

}  // namespace qel::native
