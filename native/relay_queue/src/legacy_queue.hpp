// The legacy policy: a bounded first-in-first-out channel; a record that
// finds it full is dropped.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "relay_queue/relay_queue_stats.hpp"
#include "relay_queue_core.hpp"

namespace qel::native::detail {

class LegacyQueue final : public RelayQueueCore {
 public:
  LegacyQueue(std::size_t capacity, std::shared_ptr<RelayQueueStats> stats);

  bool try_send(Frame frame, std::uint8_t queueClass) override;
  RecvStep recv_step() override;
  void close_from_receiver() override;

 private:
  const std::size_t capacity_;
  const std::shared_ptr<RelayQueueStats> stats_;
  std::mutex mutex_;
  std::deque<Frame> frames_;  // guarded by mutex_
};

}  // namespace qel::native::detail
