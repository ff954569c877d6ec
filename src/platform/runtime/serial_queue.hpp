// A labelled serial executor on its own thread: work posted to it runs one
// piece at a time, in the order posted.
//
// The label (e.g. "qel.transport.relay.receive") is kept for logs. The thread
// gets a short name, since Linux cuts thread names at 15 bytes: by default the
// label's last dot-separated part, cut to 15 bytes.
//
// Timers are real (monotonic clock). Code whose timed rules need testing takes
// a RunLoop& and is given a ManualExecutor in tests.
//
// Destruction drains: everything posted before the destructor began still
// runs, on the queue's thread; then delayed work that is not yet due, and
// anything posted after that point, is dropped (destroyed without running).
// From another thread, the destructor waits for the drain. From the queue's
// own thread (the last owner let go inside one of its jobs) it cannot wait,
// so it returns at once and the drain finishes afterwards: work still queued
// then must not touch the queue object.
//
// Threads: everything may be called from any thread. sync() from the queue's
// own thread runs the work inline; a sync() cycle between two queues
// (A waits on B while B waits on A) deadlocks, as it would anywhere.
#pragma once

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/executor_work_guard.hpp>

#include "platform/runtime/run_loop.hpp"

namespace qel::platform {

class SerialQueue final : public RunLoop {
 public:
  explicit SerialQueue(std::string label, std::string threadName = {});
  ~SerialQueue() override;

  const std::string& label() const { return label_; }

  // Runs `work` on the queue and returns its result (or rethrows its
  // exception) to the caller, who waits meanwhile. Inline when called on the
  // queue itself.
  template <class F>
  std::invoke_result_t<F&> sync(F&& work) {
    using Result = std::invoke_result_t<F&>;
    if (isCurrent()) return work();
    std::packaged_task<Result()> job([&work]() -> Result { return work(); });
    auto result = job.get_future();
    post(std::move(job));
    return result.get();
  }

 private:
  std::string label_;
  std::optional<asio::executor_work_guard<Executor>> idleGuard_;
  std::thread thread_;
};

}  // namespace qel::platform
