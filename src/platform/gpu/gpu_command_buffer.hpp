// Command buffers: GL work recorded as an ordered list of closures for one
// context, run on that context's thread when the buffer is committed, then
// fenced (glFenceSync). When the fence has signalled, the completed handlers
// run in the order they were added, on the context's thread, with the
// buffer's status.
//
// Why closures: a GL context is current on one thread, while frames are
// prepared on many. Recording needs no context; only commit moves the work
// to the thread that holds it. A buffer that is never committed runs none of
// its commands and none of its handlers.
//
// Per-frame objects (textures, buffers, pixel buffers) stay alive by being
// captured in a command or a completed handler (or handed to keepAlive):
// commands and handlers are destroyed on the context's thread once the
// buffer has completed, so GL names are deleted with their context current.
//
// Queues come in two kinds:
//  - a worker queue owns a headless context on its own SerialQueue; commits
//    run there, and the worker waits for each fence itself, so completion
//    follows without anyone polling. waitUntilCompleted from any other
//    thread blocks on the buffer.
//  - a calling-thread queue belongs to a thread that already holds a context
//    (a renderer's draw thread): commit runs the commands inline, and fences
//    are retired without blocking at the next commit or retireCompleted();
//    waitUntilCompleted there blocks on the fence.
//
// Threads: recording (addCommand, addCompletedHandler, keepAlive) and commit
// may be called from any thread, though one buffer is recorded by one thread
// at a time; status and waitUntilCompleted from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "platform/gpu/gpu_context.hpp"
#include "platform/gpu/gpu_error.hpp"

namespace qel::platform {
class SerialQueue;
}

namespace qel::platform::gpu {

class GpuCommandBuffer;
class GpuCommandQueue;

enum class GpuCommandBufferStatus : std::uint8_t {
  notCommitted,  // still recording
  committed,     // handed to the queue, not yet complete
  completed,     // every command ran and the fence signalled
  error,         // a command failed (later commands were skipped) or the fence failed
};

using GpuCommand = std::function<std::expected<void, GpuError>()>;
using GpuCompletedHandler = std::function<void(const GpuCommandBuffer&)>;

class GpuCommandBuffer : public std::enable_shared_from_this<GpuCommandBuffer> {
 public:
  // Appends a command; it runs with the queue's context current.
  void addCommand(GpuCommand command);
  // Appends a handler run after completion (or failure), in order.
  void addCompletedHandler(GpuCompletedHandler handler);
  // Holds `object` until the buffer has completed.
  void keepAlive(std::shared_ptr<const void> object);

  // Hands the buffer to its queue. A second commit does nothing.
  void commit();
  // Blocks until the completed handlers have run. Returns at once for a
  // buffer that was never committed (nothing will ever run), and, on a
  // worker's own thread, for a buffer committed after the work that is
  // running (it cannot run before). On another thread than a
  // calling-thread queue's, it waits until that thread retires the buffer.
  void waitUntilCompleted();

  GpuCommandBufferStatus status() const;
  // The failing command's error when status() is error.
  std::optional<GpuError> error() const;
  GpuCommandQueue& queue() const { return *queue_; }

  // Public for make_shared only; use GpuCommandQueue::makeCommandBuffer.
  struct Token {};
  GpuCommandBuffer(Token, std::shared_ptr<GpuCommandQueue> queue);

 private:
  friend class GpuCommandQueue;

  // Runs on the context's thread: the commands, then the fence.
  void execute();
  // Runs on the context's thread once the fence has signalled (or failed).
  void complete(std::optional<GpuError> failure);

  const std::shared_ptr<GpuCommandQueue> queue_;

  mutable std::mutex mutex_;
  std::condition_variable completedChanged_;
  // The following fields are guarded by mutex_ while recording and
  // committing; once committed, only the context's thread touches the
  // command and handler lists.
  std::vector<GpuCommand> commands_;
  std::vector<GpuCompletedHandler> handlers_;
  std::vector<std::shared_ptr<const void>> retained_;
  GpuCommandBufferStatus status_ = GpuCommandBufferStatus::notCommitted;
  bool handlersDone_ = false;
  std::optional<GpuError> error_;
  void* fence_ = nullptr;  // GLsync, owned by the context's thread
};

class GpuCommandQueue : public std::enable_shared_from_this<GpuCommandQueue> {
 public:
  // A queue with its own headless context (sharing objects with
  // `shareWith` when given) on a new SerialQueue labelled `label`.
  // Errors: those of GpuContext::createHeadless.
  static std::expected<std::shared_ptr<GpuCommandQueue>, GpuError> createWorker(std::string label,
                                                                                const GpuContext* shareWith = nullptr);

  // A queue for `context`, which must stay current on the thread that
  // commits (it must outlive the queue).
  static std::shared_ptr<GpuCommandQueue> createOnCallingThread(GpuContext& context);

  ~GpuCommandQueue();
  GpuCommandQueue(const GpuCommandQueue&) = delete;
  GpuCommandQueue& operator=(const GpuCommandQueue&) = delete;

  std::shared_ptr<GpuCommandBuffer> makeCommandBuffer();

  // Runs completed handlers of committed buffers whose fences have signalled,
  // without blocking. Needs the context current (calling-thread queues; the
  // worker retires by itself).
  void retireCompleted();

  // Runs `work` with the context current and returns its result: on the
  // worker (waiting for it), or inline on a calling-thread queue.
  template <class F>
  auto sync(F&& work) -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<Result>) {
      runSync([&work] { work(); });
    } else {
      std::optional<Result> result;
      runSync([&work, &result] { result.emplace(work()); });
      return std::move(*result);
    }
  }

  // Drops `object` on the context's thread, so that GL names it owns are
  // deleted with their context current: at once when called there, else
  // posted to the worker, or (calling-thread queue) kept until the next
  // commit or retire on that thread.
  void releaseOnContext(std::shared_ptr<const void> object);

  // An object kept for the queue's life under `key` (the address of a
  // caller's static tag), made by `make` on first use: per-context caches
  // such as compiled programs and texture reuse lists. GL names belong to
  // one context, and a context's handle may be reused by a later one, so
  // such caches live with the queue, not keyed by a context handle; they
  // are dropped on the context's thread before a worker's context goes.
  std::shared_ptr<void> localObject(const void* key, const std::function<std::shared_ptr<void>()>& make);

  // True on the thread where this queue's commands run.
  bool isContextThread() const;
  GpuContext& context() const { return *context_; }
  bool isWorker() const { return worker_ != nullptr; }

  // Public for make_shared only.
  struct Token {};
  GpuCommandQueue(Token, GpuContext* context, std::unique_ptr<GpuContext> ownedContext,
                  std::shared_ptr<SerialQueue> worker);

 private:
  friend class GpuCommandBuffer;

  void enqueue(std::shared_ptr<GpuCommandBuffer> buffer);
  void runSync(const std::function<void()>& work);
  // Retires pending buffers in commit order; with `until`, blocks until that
  // buffer's fence has signalled (and retires everything before it).
  void retire(const GpuCommandBuffer* until);

  GpuContext* context_;
  std::unique_ptr<GpuContext> ownedContext_;  // the worker's own context
  std::shared_ptr<SerialQueue> worker_;       // null for a calling-thread queue

  std::mutex pendingMutex_;
  // Committed buffers whose fences have not been retired, in commit order;
  // guarded by pendingMutex_ (touched only on the context's thread, the
  // lock keeps the destructor honest).
  std::deque<std::shared_ptr<GpuCommandBuffer>> pending_;
  // Objects to drop on the context's thread (calling-thread queues);
  // guarded by pendingMutex_.
  std::vector<std::shared_ptr<const void>> deferredReleases_;

  std::mutex localsMutex_;
  std::map<const void*, std::shared_ptr<void>> locals_;  // guarded by localsMutex_
};

// Blocks until all GL work of the current context has finished
// (glFinish): objects made here are then complete for contexts sharing
// them, without a fence handed across.
void finishGpuWork();

}  // namespace qel::platform::gpu
