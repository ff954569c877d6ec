#include "lib/frame_queue.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <system_error>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace qel::native::relay_publisher {

namespace detail {

struct FrameQueueState {
  explicit FrameQueueState(std::uint64_t limit) : capacity(limit) {}

  bool closed() const { return senders == 0 || !receiverAlive; }

  // Takes the parked consumer, if any, so it can be resumed outside the lock.
  std::move_only_function<void(std::error_code)> takeWaiter() {
    auto waiter = std::move(consumerWaiter);
    consumerWaiter = nullptr;
    return waiter;
  }

  const std::uint64_t capacity;
  std::mutex mutex;
  std::deque<FrameBytes> frames;          // guarded by mutex
  std::size_t senders = 1;                // guarded by mutex
  bool receiverAlive = true;              // guarded by mutex
  std::uint64_t waiterId = 0;             // guarded by mutex
  std::move_only_function<void(std::error_code)> consumerWaiter;  // guarded by mutex
};

}  // namespace detail

namespace {

using State = detail::FrameQueueState;

void resume(std::move_only_function<void(std::error_code)> waiter, std::error_code error) {
  if (waiter) waiter(error);
}

// Suspends the consumer until a frame is there or the queue has closed;
// returns at once when either already holds.
template <class Handler>
void startWait(const std::shared_ptr<State>& state, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto waiter = [h = std::move(handler)](std::error_code error) mutable {
    const auto target = asio::get_associated_executor(h);
    asio::post(target, [h = std::move(h), error]() mutable { std::move(h)(error); });
  };
  // The slot is assigned before the consumer can be woken: once woken, its
  // own thread may clear the slot at any moment.
  std::unique_lock lock(state->mutex);
  const auto id = ++state->waiterId;
  lock.unlock();
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
      const auto state = weak.lock();
      if (!state) return;
      std::unique_lock lock(state->mutex);
      if (state->waiterId != id || !state->consumerWaiter) return;
      auto parked = state->takeWaiter();
      lock.unlock();
      resume(std::move(parked), asio::error::operation_aborted);
    });
  }
  lock.lock();
  if (!state->frames.empty() || state->closed()) {
    lock.unlock();
    waiter(std::error_code{});
    return;
  }
  state->consumerWaiter = std::move(waiter);
}

asio::awaitable<void> waitForFrameOrClose(std::shared_ptr<State> state) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [state = std::move(state)](auto handler) { startWait(state, std::move(handler)); }, asio::use_awaitable);
}

}  // namespace

std::uint64_t normalizedFrameQueueCapacity(std::uint64_t requested) {
  if (requested == 0) return kDefaultFrameQueueCapacity;
  return requested > kMaxFrameQueueCapacity ? kMaxFrameQueueCapacity : requested;
}

std::pair<FrameSender, FrameReceiver> makeFrameQueue(std::uint64_t capacity) {
  auto state = std::make_shared<State>(normalizedFrameQueueCapacity(capacity));
  return {FrameSender(state), FrameReceiver(state)};
}

// --- FrameSender -------------------------------------------------------------

FrameSender::FrameSender(const FrameSender& other) : state_(other.state_) {
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

FrameSender& FrameSender::operator=(const FrameSender& other) {
  if (this == &other) return *this;
  FrameSender copy(other);
  return *this = std::move(copy);
}

FrameSender& FrameSender::operator=(FrameSender&& other) noexcept {
  if (this == &other) return *this;
  release();
  state_ = std::move(other.state_);
  return *this;
}

FrameSender::~FrameSender() { release(); }

void FrameSender::release() {
  if (!state_) return;
  std::move_only_function<void(std::error_code)> waiter;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->senders > 0) --state_->senders;
    if (state_->senders == 0) waiter = state_->takeWaiter();
  }
  state_.reset();
  resume(std::move(waiter), {});
}

EnqueueResult FrameSender::try_send(FrameBytes frame) const {
  if (!state_) return EnqueueResult::closed;
  std::move_only_function<void(std::error_code)> waiter;
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->closed()) return EnqueueResult::closed;
    if (state_->frames.size() >= state_->capacity) return EnqueueResult::full;
    state_->frames.push_back(std::move(frame));
    waiter = state_->takeWaiter();
  }
  resume(std::move(waiter), {});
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
  const auto state = state_;
  if (!state) co_return std::nullopt;
  for (;;) {
    {
      const std::lock_guard lock(state->mutex);
      if (!state->frames.empty()) {
        FrameBytes frame = std::move(state->frames.front());
        state->frames.pop_front();
        co_return frame;
      }
      if (state->closed()) co_return std::nullopt;
    }
    co_await waitForFrameOrClose(state);
  }
}

}  // namespace qel::native::relay_publisher
