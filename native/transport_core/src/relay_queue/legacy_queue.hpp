// The legacy policy: a bounded first-in-first-out channel; a record that
// finds it full is dropped.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "relay_queue/relay_queue_core.hpp"
#include "stats/core_stats.hpp"

namespace qel::native::transport_core::detail {

class LegacyQueue final : public RelayQueueCore {
 public:
  LegacyQueue(std::size_t capacity, std::shared_ptr<CoreStats> stats);

  bool try_send(Frame frame, std::uint8_t queueClass) override;
  RecvStep recv_step() override;
  void close_from_receiver() override;

 private:
  const std::size_t capacity_;
  const std::shared_ptr<CoreStats> stats_;
  std::mutex mutex_;
  std::deque<Frame> frames_;  // guarded by mutex_
};

}  // namespace qel::native::transport_core::detail
