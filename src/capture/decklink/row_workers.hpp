// A fixed set of threads that split a picture's rows among them.
//
// The caller of run() waits until every row is done (and works on rows
// itself meanwhile), as it would wait for a GPU command buffer. Rows are
// handed out in small bands from one counter, so a slow thread never holds
// up the others. One run at a time: concurrent callers queue on runMutex_.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::capture {

class RowWorkers {
 public:
  // Threads besides the caller: `threadCount` − 1. At least 1 in all.
  explicit RowWorkers(int threadCount);
  ~RowWorkers();
  RowWorkers(const RowWorkers&) = delete;
  RowWorkers& operator=(const RowWorkers&) = delete;

  // The threads that work on a run, the caller included.
  int threadCount() const { return static_cast<int>(threads_.size()) + 1; }

  // Calls rows(first, end) for disjoint bands that together cover [0, rowCount).
  void run(int rowCount, const std::function<void(int first, int end)>& rows);

  // At most 8 and no more than the cores this process may run on.
  static int defaultThreadCount();

 private:
  void workerLoop();
  void workOnBands();

  std::mutex runMutex_;  // one run at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Guarded by mutex_.
  const std::function<void(int, int)>* job_ = nullptr;
  int rowCount_ = 0;
  int bandRows_ = 1;
  int nextRow_ = 0;
  int busy_ = 0;
  std::size_t generation_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qel::capture
