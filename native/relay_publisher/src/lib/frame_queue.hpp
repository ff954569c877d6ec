// The bounded frame queue between the callers of send (any thread, any
// number of them) and the one session that writes the frames to the relay.
//
// Enqueueing never waits: a full queue refuses the new frame (the caller
// counts it as a drop), so a slow relay costs frames, never the caller's
// time. The queue closes when its last sender is released; the receiver then
// still takes the frames left in it and sees the end after them. A released
// receiver closes it too, so senders stop filling a queue nobody reads.
//
// Threads: senders and the receiver may live on any threads; recv() resumes
// on the awaiting coroutine's executor and honours asio cancellation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace qel::native::relay_publisher {

using FrameBytes = std::vector<std::uint8_t>;

// The queue's range: counts stay far from the ends of the 64-bit counters
// that mirror them.
inline constexpr std::uint64_t kMaxFrameQueueCapacity = (std::uint64_t{1} << 61) - 1;
// What a capacity of 0 stands for.
inline constexpr std::uint64_t kDefaultFrameQueueCapacity = 240;

enum class EnqueueResult : std::uint8_t { accepted, full, closed };

namespace detail {
struct FrameQueueState;
}

class FrameSender {
 public:
  FrameSender(const FrameSender& other);
  FrameSender& operator=(const FrameSender& other);
  FrameSender(FrameSender&& other) noexcept = default;
  FrameSender& operator=(FrameSender&& other) noexcept;
  ~FrameSender();

  // Never waits. `full` and `closed` hand the frame back by dropping it.
  EnqueueResult try_send(FrameBytes frame) const;

 private:
  friend std::pair<FrameSender, class FrameReceiver> makeFrameQueue(std::uint64_t capacity);
  explicit FrameSender(std::shared_ptr<detail::FrameQueueState> state) : state_(std::move(state)) {}
  void release();

  std::shared_ptr<detail::FrameQueueState> state_;
};

class FrameReceiver {
 public:
  FrameReceiver(FrameReceiver&& other) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&& other) noexcept;
  FrameReceiver(const FrameReceiver&) = delete;
  FrameReceiver& operator=(const FrameReceiver&) = delete;
  ~FrameReceiver();

  // The next frame in queue order; nothing once the queue is closed and
  // empty. Cancellation ends the wait with operation_aborted (thrown) and
  // takes no frame.
  asio::awaitable<std::optional<FrameBytes>> recv();

  std::size_t size() const;

 private:
  friend std::pair<FrameSender, FrameReceiver> makeFrameQueue(std::uint64_t capacity);
  explicit FrameReceiver(std::shared_ptr<detail::FrameQueueState> state) : state_(std::move(state)) {}
  void release();

  std::shared_ptr<detail::FrameQueueState> state_;
};

// `capacity` 0 means kDefaultFrameQueueCapacity; anything above
// kMaxFrameQueueCapacity is clamped to it (nothing is reserved up front, so
// a huge bound costs nothing until frames arrive).
std::pair<FrameSender, FrameReceiver> makeFrameQueue(std::uint64_t capacity);

// The capacity makeFrameQueue will use for `requested`.
std::uint64_t normalizedFrameQueueCapacity(std::uint64_t requested);

}  // namespace qel::native::relay_publisher
