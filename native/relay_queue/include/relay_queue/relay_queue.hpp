// The queue between whoever produces relay records (the host's threads in the
// transport core, a publisher's connection in the local relay) and the task
// that writes them out: a non-blocking send on any thread, an awaitable
// receive on the writing task's loop.
//
// Two policies: legacy (a bounded first-in-first-out channel that drops what
// does not fit) and media-aware (knows what each record is, bounds itself by
// count, bytes and age, evicts the least useful records first and asks for a
// keyframe once per loss of picture continuity).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "platform/runtime/clocks.hpp"
#include "relay_queue/frame.hpp"
#include "relay_queue/relay_queue_config.hpp"
#include "relay_queue/relay_queue_stats.hpp"

namespace qel::native {

// Called with "queue_age", "awaiting_keyframe", "queue_full" or "queue_bytes"
// when the queue needs a keyframe to restore picture continuity; never called
// with the queue's lock held.
using RelayQueueRecoveryCallback = std::function<void(std::string_view reason)>;

namespace detail {
class RelayQueueCore;
}

// The sending half. Copies share the queue; the queue closes when the last
// copy goes.
class RelayQueueSender {
 public:
  RelayQueueSender() = default;
  explicit RelayQueueSender(std::shared_ptr<detail::RelayQueueCore> core);
  RelayQueueSender(const RelayQueueSender& other);
  RelayQueueSender(RelayQueueSender&& other) noexcept;
  RelayQueueSender& operator=(const RelayQueueSender& other);
  RelayQueueSender& operator=(RelayQueueSender&& other) noexcept;
  ~RelayQueueSender();

  // Queues `frame` without waiting. False when it was dropped; the queue then
  // holds no reference to it. `queueClass` (1 video, 2 audio, 3 metadata,
  // 4 colour, 5 timecode, 6 control) is used only when the record does not
  // identify itself. Thread-safe.
  bool try_send(Frame frame, std::uint8_t queueClass);

 private:
  void release();

  std::shared_ptr<detail::RelayQueueCore> core_;
};

// The receiving half; one task receives. Dropping it closes the queue.
class RelayQueueReceiver {
 public:
  RelayQueueReceiver() = default;
  explicit RelayQueueReceiver(std::shared_ptr<detail::RelayQueueCore> core);
  RelayQueueReceiver(const RelayQueueReceiver&) = delete;
  RelayQueueReceiver& operator=(const RelayQueueReceiver&) = delete;
  RelayQueueReceiver(RelayQueueReceiver&& other) noexcept;
  RelayQueueReceiver& operator=(RelayQueueReceiver&& other) noexcept;
  ~RelayQueueReceiver();

  // The next record in queue order, or nothing once the queue is closed and
  // empty. Cancellable (throws operation_aborted); may be woken from any
  // thread.
  asio::awaitable<std::optional<Frame>> recv();

  // One receive step without waiting: the next record, or nothing when none
  // is queued right now (closed() then tells whether more can come).
  std::optional<Frame> try_recv();
  bool closed() const;

 private:
  void release();

  std::shared_ptr<detail::RelayQueueCore> core_;
};

// Creates a queue of the chosen policy. Records the policy label and the
// limits in `stats` first. `clocks` gives the monotonic time for the age rules
// and must outlive the queue.
std::pair<RelayQueueSender, RelayQueueReceiver> create_relay_queue(
    bool media_aware, const RelayQueueConfig& config, std::shared_ptr<RelayQueueStats> stats,
    RelayQueueRecoveryCallback recovery, const platform::Clocks& clocks = platform::SystemClocks::instance());

// Takes one record of `bytes` out of the depth and byte gauges, saturating at 0.
void rollback_queue_stats(RelayQueueStats& stats, std::uint64_t bytes);

}  // namespace qel::native
