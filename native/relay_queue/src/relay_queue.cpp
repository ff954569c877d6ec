#include "relay_queue/relay_queue.hpp"

#include <chrono>
#include <system_error>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "legacy_queue.hpp"
#include "media_aware_queue.hpp"
#include "queue_stats.hpp"
#include "relay_queue_core.hpp"

namespace qel::native {

namespace detail {

void RelayQueueCore::remove_sender() {
  if (senders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  mark_closed();
  wake_receiver();
}

void RelayQueueCore::wake_receiver() {
  wakeEpoch_.fetch_add(1, std::memory_order_acq_rel);
  waiters_.notifyAll();
}

}  // namespace detail

namespace {

// A free coroutine holding its own reference to the queue, so the receive
// stays valid even if the receiver object is moved while it waits.
asio::awaitable<std::optional<Frame>> receiveFrom(std::shared_ptr<detail::RelayQueueCore> core) {
  for (;;) {
    // Read the epoch before looking: a send after the look moves it, and the
    // wait below then returns at once.
    const auto epoch = core->wake_epoch();
    auto step = core->recv_step();
    if (step.frame) co_return std::move(step.frame);
    if (step.closed) co_return std::nullopt;
    std::function<bool()> woken = [core, epoch] { return core->wake_epoch() != epoch; };
    auto wait = core->waiters().waitUnless(std::move(woken));
    co_await std::move(wait);
    // A wake-up may already have been on its way when a race this receive
    // was part of ended: taking a frame now would hand it to nobody.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted);
    }
  }
}

}  // namespace

// ---- RelayQueueSender -------------------------------------------------------

RelayQueueSender::RelayQueueSender(std::shared_ptr<detail::RelayQueueCore> core) : core_(std::move(core)) {
  if (core_) core_->add_sender();
}

RelayQueueSender::RelayQueueSender(const RelayQueueSender& other) : core_(other.core_) {
  if (core_) core_->add_sender();
}

RelayQueueSender::RelayQueueSender(RelayQueueSender&& other) noexcept : core_(std::move(other.core_)) {}

RelayQueueSender& RelayQueueSender::operator=(const RelayQueueSender& other) {
  if (this != &other) {
    RelayQueueSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

RelayQueueSender& RelayQueueSender::operator=(RelayQueueSender&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

RelayQueueSender::~RelayQueueSender() { release(); }

void RelayQueueSender::release() {
  if (!core_) return;
  core_->remove_sender();
  core_.reset();
}

bool RelayQueueSender::try_send(Frame frame, std::uint8_t queueClass) {
  // A missing buffer is not a record: queueing it would hand the session a
  // null pointer.
  if (!core_ || !frame) return false;
  return core_->try_send(std::move(frame), queueClass);
}

// ---- RelayQueueReceiver -----------------------------------------------------

RelayQueueReceiver::RelayQueueReceiver(std::shared_ptr<detail::RelayQueueCore> core) : core_(std::move(core)) {}

RelayQueueReceiver::RelayQueueReceiver(RelayQueueReceiver&& other) noexcept : core_(std::move(other.core_)) {}

RelayQueueReceiver& RelayQueueReceiver::operator=(RelayQueueReceiver&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

RelayQueueReceiver::~RelayQueueReceiver() { release(); }

void RelayQueueReceiver::release() {
  if (!core_) return;
  core_->close_from_receiver();
  // A receive still suspended (its task outlives this object) sees the close.
  core_->wake_receiver();
  core_.reset();
}

asio::awaitable<std::optional<Frame>> RelayQueueReceiver::recv() {
  if (!core_) return [] -> asio::awaitable<std::optional<Frame>> { co_return std::nullopt; }();
  return receiveFrom(core_);
}

std::optional<Frame> RelayQueueReceiver::try_recv() {
  if (!core_) return std::nullopt;
  return core_->recv_step().frame;
}

bool RelayQueueReceiver::closed() const { return !core_ || core_->closed(); }

// ---- Creation ---------------------------------------------------------------

std::pair<RelayQueueSender, RelayQueueReceiver> create_relay_queue(bool media_aware, const RelayQueueConfig& config,
                                                                   std::shared_ptr<RelayQueueStats> stats,
                                                                   RelayQueueRecoveryCallback recovery,
                                                                   const platform::Clocks& clocks) {
  if (!stats) stats = std::make_shared<RelayQueueStats>();
  stats->set_queue_policy(media_aware ? "media-aware" : "legacy");
  const auto ageMs = std::chrono::duration_cast<std::chrono::milliseconds>(config.max_age).count();
  stats->set_queue_limits(config.max_bytes, ageMs > 0 ? static_cast<std::uint64_t>(ageMs) : 0);

  std::shared_ptr<detail::RelayQueueCore> core;
  if (media_aware) {
    core = std::make_shared<detail::MediaAwareQueue>(config, std::move(stats), std::move(recovery), clocks);
  } else {
    core = std::make_shared<detail::LegacyQueue>(std::max<std::size_t>(config.capacity, 1), std::move(stats));
  }
  RelayQueueSender sender(core);
  RelayQueueReceiver receiver(std::move(core));
  return {std::move(sender), std::move(receiver)};
}

void rollback_queue_stats(RelayQueueStats& stats, std::uint64_t bytes) {
  detail::saturatingSubtract(stats.queueDepth, 1);
  detail::saturatingSubtract(stats.queueBytes, bytes);
}

}  // namespace qel::native
