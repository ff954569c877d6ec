/*
 * Implements the queue as one mutex-guarded deque that the senders and the receiver share.
 * try_send() refuses or appends and then wakes the consumer; recv() takes the front frame or waits
 * until there is one or the queue has closed. Senders are counted by hand, so every way of
 * copying, replacing or destroying one must keep that count right.
 */
#include "lib/frame_queue.hpp"

#include <deque>
#include <mutex>

#include "platform/runtime/async_waiters.hpp"

namespace qel::native::relay_publisher {

namespace detail {

struct FrameQueueState {
  explicit FrameQueueState(std::uint64_t limit) : capacity(limit) {}

  // Reads guarded fields, so the caller must hold mutex. Frames may still be waiting in a closed
  // queue.
  bool closed() const { return senders == 0 || !receiverAlive; }

  // The consumer's wake-up test, taken under the queue's lock.
  bool hasFrameOrClosed() {
    const std::lock_guard lock(mutex);
    return !frames.empty() || closed();
  }

  const std::uint64_t capacity;
  std::mutex mutex;
  std::deque<FrameBytes> frames;  // guarded by mutex
  // Starts at 1 for the sender makeFrameQueue builds, whose constructor does not count itself.
  std::size_t senders = 1;        // guarded by mutex
  bool receiverAlive = true;      // guarded by mutex
  // The consumer waiting for a frame or the close. Woken outside `mutex`;
  // its test takes `mutex` inside the waiters' own lock, never the other way.
  platform::AsyncWaiters consumer;
};

}  // namespace detail

namespace {

using State = detail::FrameQueueState;

}  // namespace

std::uint64_t normalizedFrameQueueCapacity(std::uint64_t requested) {
  // So 0 gives 240, and 1000 stays 1000.
  if (requested == 0) return kDefaultFrameQueueCapacity;
  return requested > kMaxFrameQueueCapacity ? kMaxFrameQueueCapacity : requested;
}

std::pair<FrameSender, FrameReceiver> makeFrameQueue(std::uint64_t capacity) {
  auto state = std::make_shared<State>(normalizedFrameQueueCapacity(capacity));
  return {FrameSender(state), FrameReceiver(state)};
}

// --- FrameSender -------------------------------------------------------------

FrameSender::FrameSender(const FrameSender& other) : state_(other.state_) {
  // A moved-from sender has no state, and its copy is just as empty.
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

FrameSender& FrameSender::operator=(const FrameSender& other) {
  if (this == &other) return *this;
  // The copy is counted before the old state is released. With two senders on one queue the count
  // goes 2, 3, 2 and cannot touch 0 on the way.
  FrameSender copy(other);
  return *this = std::move(copy);
}

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
  if (this == &other) return *this;
  // Moving the pointer alone would leave the old queue counting a sender that is gone, and it
  // would never close.
  release();
  state_ = std::move(other.state_);
  return *this;
}

FrameSender::~FrameSender() { release(); }

void FrameSender::release() {
  if (!state_) return;
  bool last = false;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->senders > 0) --state_->senders;
    last = state_->senders == 0;
  }
  // Emptying state_ makes a second release do nothing, while the local pointer keeps the state
  // alive through the wake-up.
  const auto state = std::move(state_);
  if (last) state->consumer.notifyAll();
}

EnqueueResult FrameSender::try_send(FrameBytes frame) const {
  if (!state_) return EnqueueResult::closed;
  {
    const std::lock_guard lock(state_->mutex);
    // Tested before the capacity, so a queue that is both closed and full answers closed.
    if (state_->closed()) return EnqueueResult::closed;
    if (state_->frames.size() >= state_->capacity) return EnqueueResult::full;
    state_->frames.push_back(std::move(frame));
  }
  state_->consumer.notifyAll();
  return EnqueueResult::accepted;
}

// --- FrameReceiver -----------------------------------------------------------

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& other) noexcept {
  if (this == &other) return *this;
  release();
  state_ = std::move(other.state_);
  return *this;
}

FrameReceiver::~FrameReceiver() { release(); }

void FrameReceiver::release() {
  if (!state_) return;
  // Takes the unread frames out under the lock but frees them after it, so senders do not wait for
  // the deallocation.
  std::deque<FrameBytes> discarded;
  {
    const std::lock_guard lock(state_->mutex);
    state_->receiverAlive = false;
    discarded.swap(state_->frames);
  }
  state_.reset();
}

std::size_t FrameReceiver::size() const {
  if (!state_) return 0;
  const std::lock_guard lock(state_->mutex);
  return state_->frames.size();
}

asio::awaitable<std::optional<FrameBytes>> FrameReceiver::recv() {
  // Keeps the state alive across the wait, even if this receiver is moved from or released
  // meanwhile.
  const auto state = state_;
  if (!state) co_return std::nullopt;
  for (;;) {
    {
      const std::lock_guard lock(state->mutex);
      // Frames come before the closed test: with two frames left and no sender, two calls return
      // them and the third returns nothing.
      if (!state->frames.empty()) {
        FrameBytes frame = std::move(state->frames.front());
        state->frames.pop_front();
        co_return frame;
      }
      if (state->closed()) co_return std::nullopt;
    }
    // The test is repeated as the wait begins, so a frame pushed since the lock was let go is not
    // missed. A wake-up promises no frame, hence the loop.
    auto woken = state->consumer.waitUnless([state] { return state->hasFrameOrClosed(); });
    co_await std::move(woken);
  }
}

}  // namespace qel::native::relay_publisher
