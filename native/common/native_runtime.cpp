#include "common/native_runtime.hpp"

#include <exception>

namespace qel::native {

std::unique_ptr<NativeRuntime> NativeRuntime::create(const NativeRuntimeNames& names) {
  std::unique_ptr<NativeRuntime> runtime(new NativeRuntime());
  runtime->label_ = names.label;
  try {
    for (std::size_t i = 0; i < kWorkerCount; ++i) {
      runtime->workers_.push_back(
          std::make_unique<platform::SerialQueue>(names.label + ".worker." + std::to_string(i), names.workerThread));
    }
    runtime->blocking_ = std::make_unique<platform::SerialQueue>(names.label + ".blocking", names.blockingThread);
  } catch (const std::exception&) {
    // Threads already started stop with the partial runtime.
    return nullptr;
  }
  return runtime;
}

NativeRuntime::~NativeRuntime() { shutdown(); }

platform::RunLoop& NativeRuntime::worker() {
  const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return *workers_[index];
}

void NativeRuntime::shutdown() {
  std::vector<platform::Task<void>> tasks;
  {
    const std::lock_guard lock(mutex_);
    if (stopped_) return;
    shuttingDown_ = true;
    stopped_ = true;
    tasks.swap(tasks_);
  }
  for (const auto& task : tasks) task.cancel();
  for (const auto& task : tasks) {
    try {
      task.join();
    } catch (const std::exception&) {
      // A task whose loop is already gone cannot be waited for; there is
      // nothing left of it to stop.
    }
  }
  // Blocking work still running posts its result to a worker, so the
  // blocking thread goes first, while the workers still take posts.
  blocking_.reset();
  workers_.clear();
}

}  // namespace qel::native
