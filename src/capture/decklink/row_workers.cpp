#include "capture/decklink/row_workers.hpp"

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/runtime/usable_cores.hpp"

namespace qel::capture {

RowWorkers::RowWorkers(int threadCount) {
  const int helpers = std::max(threadCount, 1) - 1;
  threads_.reserve(static_cast<std::size_t>(helpers));
  for (int i = 0; i < helpers; ++i) threads_.emplace_back([this] { workerLoop(); });
}

RowWorkers::~RowWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

int RowWorkers::defaultThreadCount() {
  // The cores this process may run on, not the machine's: helpers beyond
  // them only take turns on the same cores, each run waiting for the last
  // one to be scheduled.
  return std::clamp(platform::usableCores(), 1, 8);
}

void RowWorkers::run(int rowCount, const std::function<void(int, int)>& rows) {
  if (rowCount <= 0) return;
  std::lock_guard runLock(runMutex_);
  {
    std::lock_guard lock(mutex_);
    job_ = &rows;
    rowCount_ = rowCount;
    // About four bands per thread: small enough to even out, large enough
    // that the counter is not the bottleneck.
    bandRows_ = std::max(1, rowCount / (threadCount() * 4));
    nextRow_ = 0;
    busy_ = 0;
    ++generation_;
  }
  wake_.notify_all();
  workOnBands();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return nextRow_ >= rowCount_ && busy_ == 0; });
  job_ = nullptr;
}

void RowWorkers::workOnBands() {
  std::unique_lock lock(mutex_);
  while (job_ != nullptr && nextRow_ < rowCount_) {
    const int first = nextRow_;
    const int end = std::min(rowCount_, first + bandRows_);
    nextRow_ = end;
    ++busy_;
    const auto* job = job_;
    lock.unlock();
    (*job)(first, end);
    lock.lock();
    --busy_;
  }
  if (nextRow_ >= rowCount_ && busy_ == 0) done_.notify_all();
}

void RowWorkers::workerLoop() {
  // A new thread takes its creator's name: without its own, a helper made on
  // the first pack would pass for that caller's queue for the life of the
  // process.
  ::pthread_setname_np(::pthread_self(), "row-workers");
  std::size_t seen = 0;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && job_ != nullptr); });
    if (stopping_) return;
    seen = generation_;
    lock.unlock();
    workOnBands();
    lock.lock();
  }
}

}  // namespace qel::capture
