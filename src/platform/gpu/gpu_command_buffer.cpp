#include "platform/gpu/gpu_command_buffer.hpp"

#include <epoxy/gl.h>

#include <algorithm>

#include "platform/gpu/gl_check.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::platform::gpu {

namespace {

// A fence wait is sliced so that a lost context cannot hang the worker:
// after this many seconds without a signal the buffer fails.
constexpr GLuint64 kFenceSliceNanoseconds = 100'000'000;
constexpr int kFenceSlices = 100;

// Blocks (or, with block false, only looks) until the fence signals.
// Returns no value while the fence is still pending (non-blocking case).
std::optional<std::optional<GpuError>> waitForFence(void* fence, bool block) {
  if (fence == nullptr) return std::optional<GpuError>{};
  auto sync = static_cast<GLsync>(fence);
  for (int slice = 0; slice < (block ? kFenceSlices : 1); ++slice) {
    const GLenum result = glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, block ? kFenceSliceNanoseconds : 0);
    if (result == GL_ALREADY_SIGNALED || result == GL_CONDITION_SATISFIED) return std::optional<GpuError>{};
    if (result == GL_WAIT_FAILED) {
      return std::optional<GpuError>{GpuError{GpuErrorKind::glError, "glClientWaitSync: the wait failed"}};
    }
  }
  if (!block) return std::nullopt;
  return std::optional<GpuError>{GpuError{GpuErrorKind::glError, "glClientWaitSync: the GPU did not finish in time"}};
}

}  // namespace

// ---- GpuCommandBuffer ----

GpuCommandBuffer::GpuCommandBuffer(Token, std::shared_ptr<GpuCommandQueue> queue) : queue_(std::move(queue)) {}

void GpuCommandBuffer::addCommand(GpuCommand command) {
  std::lock_guard lock(mutex_);
  if (status_ == GpuCommandBufferStatus::notCommitted) commands_.push_back(std::move(command));
}

void GpuCommandBuffer::addCompletedHandler(GpuCompletedHandler handler) {
  std::lock_guard lock(mutex_);
  if (status_ == GpuCommandBufferStatus::notCommitted) handlers_.push_back(std::move(handler));
}

void GpuCommandBuffer::keepAlive(std::shared_ptr<const void> object) {
  std::lock_guard lock(mutex_);
  if (status_ == GpuCommandBufferStatus::notCommitted) retained_.push_back(std::move(object));
}

void GpuCommandBuffer::commit() {
  {
    std::lock_guard lock(mutex_);
    if (status_ != GpuCommandBufferStatus::notCommitted) return;
    status_ = GpuCommandBufferStatus::committed;
  }
  queue_->enqueue(shared_from_this());
}

void GpuCommandBuffer::waitUntilCompleted() {
  {
    std::unique_lock lock(mutex_);
    if (status_ == GpuCommandBufferStatus::notCommitted || handlersDone_) return;
    // Off the context's thread nothing may touch GL: wait for that thread
    // (the worker, or the owner of a calling-thread queue when it retires).
    if (!queue_->isContextThread()) {
      completedChanged_.wait(lock, [this] { return handlersDone_; });
      return;
    }
  }
  queue_->retire(this);
}

GpuCommandBufferStatus GpuCommandBuffer::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<GpuError> GpuCommandBuffer::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void GpuCommandBuffer::execute() {
  std::vector<GpuCommand> commands;
  {
    std::lock_guard lock(mutex_);
    commands.swap(commands_);
  }
  std::optional<GpuError> failure;
  for (auto& command : commands) {
    auto done = command();
    if (!done) {
      failure = std::move(done.error());
      break;
    }
  }
  // Destroyed here, with the context current: commands may own GL names.
  commands.clear();
  detail::clearGlErrors();
  GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  glFlush();
  std::lock_guard lock(mutex_);
  if (failure) error_ = std::move(failure);
  fence_ = fence;
}

void GpuCommandBuffer::complete(std::optional<GpuError> failure) {
  std::vector<GpuCompletedHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    if (fence_ != nullptr) glDeleteSync(static_cast<GLsync>(fence_));
    fence_ = nullptr;
    if (failure && !error_) error_ = std::move(failure);
    status_ = error_ ? GpuCommandBufferStatus::error : GpuCommandBufferStatus::completed;
    handlers.swap(handlers_);
  }
  for (auto& handler : handlers) handler(*this);
  handlers.clear();
  std::vector<std::shared_ptr<const void>> retained;
  {
    std::lock_guard lock(mutex_);
    retained.swap(retained_);
  }
  retained.clear();
  {
    std::lock_guard lock(mutex_);
    handlersDone_ = true;
  }
  completedChanged_.notify_all();
}

// ---- GpuCommandQueue ----

GpuCommandQueue::GpuCommandQueue(Token, GpuContext* context, std::unique_ptr<GpuContext> ownedContext,
                                 std::shared_ptr<SerialQueue> worker)
    : context_(context), ownedContext_(std::move(ownedContext)), worker_(std::move(worker)) {}

std::expected<std::shared_ptr<GpuCommandQueue>, GpuError> GpuCommandQueue::createWorker(std::string label,
                                                                                        const GpuContext* shareWith) {
  auto worker = std::make_shared<SerialQueue>(std::move(label));
  auto context = worker->sync([shareWith] { return GpuContext::createHeadless(GpuContextOptions{shareWith}); });
  if (!context) return std::unexpected(context.error());
  GpuContext* raw = context->get();
  return std::make_shared<GpuCommandQueue>(Token{}, raw, std::move(*context), std::move(worker));
}

std::shared_ptr<GpuCommandQueue> GpuCommandQueue::createOnCallingThread(GpuContext& context) {
  return std::make_shared<GpuCommandQueue>(Token{}, &context, nullptr, nullptr);
}

GpuCommandQueue::~GpuCommandQueue() {
  if (worker_) {
    // The worker drains what was posted before; the context goes on its own
    // thread, where it is current.
    auto context = std::move(ownedContext_);
    auto worker = std::move(worker_);
    auto dropAll = [this, &context] {
      std::map<const void*, std::shared_ptr<void>> locals;
      {
        std::lock_guard lock(localsMutex_);
        locals.swap(locals_);
      }
      locals.clear();
      context.reset();
    };
    if (worker->isCurrent()) {
      dropAll();
    } else {
      worker->sync(dropAll);
    }
    return;
  }
  {
    std::lock_guard lock(localsMutex_);
    locals_.clear();
  }
  // Buffers still pending hold the queue, so none remain here. Deferred
  // releases go now (their names are skipped when no context is current).
  std::lock_guard lock(pendingMutex_);
  deferredReleases_.clear();
}

std::shared_ptr<GpuCommandBuffer> GpuCommandQueue::makeCommandBuffer() {
  return std::make_shared<GpuCommandBuffer>(GpuCommandBuffer::Token{}, shared_from_this());
}

bool GpuCommandQueue::isContextThread() const {
  if (worker_) return worker_->isCurrent();
  return context_->isCurrent();
}

void GpuCommandQueue::runSync(const std::function<void()>& work) {
  if (worker_ && !worker_->isCurrent()) {
    worker_->sync([&work] { work(); });
    return;
  }
  work();
}

void GpuCommandQueue::enqueue(std::shared_ptr<GpuCommandBuffer> buffer) {
  auto run = [buffer](GpuCommandQueue& queue) {
    buffer->execute();
    {
      std::lock_guard lock(queue.pendingMutex_);
      queue.pending_.push_back(buffer);
    }
    // The worker has nothing better to do than wait; a draw thread has.
    queue.retire(queue.worker_ ? buffer.get() : nullptr);
  };
  if (worker_) {
    worker_->post([run, self = shared_from_this()] { run(*self); });
  } else {
    run(*this);
  }
}

void GpuCommandQueue::retireCompleted() { retire(nullptr); }

std::shared_ptr<void> GpuCommandQueue::localObject(const void* key,
                                                   const std::function<std::shared_ptr<void>()>& make) {
  std::lock_guard lock(localsMutex_);
  auto& slot = locals_[key];
  if (!slot) slot = make();
  return slot;
}

void GpuCommandQueue::releaseOnContext(std::shared_ptr<const void> object) {
  if (!object) return;
  if (isContextThread()) {
    object.reset();
    return;
  }
  if (worker_) {
    worker_->post([object = std::move(object)]() mutable { object.reset(); });
    return;
  }
  std::lock_guard lock(pendingMutex_);
  deferredReleases_.push_back(std::move(object));
}

void GpuCommandQueue::retire(const GpuCommandBuffer* until) {
  if (!worker_) {
    std::vector<std::shared_ptr<const void>> released;
    {
      std::lock_guard lock(pendingMutex_);
      released.swap(deferredReleases_);
    }
  }
  for (;;) {
    std::shared_ptr<GpuCommandBuffer> front;
    bool waitingFor = false;
    {
      std::lock_guard lock(pendingMutex_);
      if (pending_.empty()) return;
      if (until != nullptr) {
        waitingFor = std::any_of(pending_.begin(), pending_.end(), [until](const auto& b) { return b.get() == until; });
        // Not pending (already retired, or not yet executed): nothing to wait for.
        if (!waitingFor) until = nullptr;
      }
      front = pending_.front();
    }
    void* fence = nullptr;
    {
      std::lock_guard lock(front->mutex_);
      fence = front->fence_;
    }
    auto outcome = waitForFence(fence, until != nullptr);
    if (!outcome) return;  // still running on the GPU
    {
      std::lock_guard lock(pendingMutex_);
      pending_.pop_front();
    }
    front->complete(std::move(*outcome));
    if (front.get() == until) return;
  }
}

void finishGpuWork() { glFinish(); }

}  // namespace qel::platform::gpu
