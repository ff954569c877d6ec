#include "core_state/core_state.hpp"

#include <string>
#include <utility>

#include "common/c_text.hpp"

namespace qel::native::transport_core {

namespace {
constexpr const char* kNulReasonFallback = "native transport error";
}

CoreState::CoreState() = default;

void CoreState::set_state_callback(StateCallbackFunction function, void* context) { stateSlot_.set(function, context); }

void CoreState::set_event_callback(EventCallbackFunction function, void* context) { eventSlot_.set(function, context); }

void CoreState::clear_callbacks() {
  stateSlot_.clear();
  eventSlot_.clear();
}

void CoreState::report_state(ConnectionState state, ConnectionMode mode, std::string_view reason) {
  // The bytes are stored even with no callback: the statistics and the busy
  // rule read them.
  stats_->state.store(std::to_underlying(state), std::memory_order_relaxed);
  stats_->mode.store(std::to_underlying(mode), std::memory_order_relaxed);
  call_state_callback(state, mode, reason);
}

bool CoreState::report_state_for(std::uint64_t generation, ConnectionState state, ConnectionMode mode,
                                 std::string_view reason, std::optional<std::string_view> fallback) {
  {
    const std::lock_guard lock(generationLock_);
    if (generation_.load(std::memory_order_acquire) != generation) return false;
    if (fallback) stats_->set_fallback_reason(std::string(*fallback));
    stats_->state.store(std::to_underlying(state), std::memory_order_relaxed);
    stats_->mode.store(std::to_underlying(mode), std::memory_order_relaxed);
  }
  call_state_callback(state, mode, reason);
  return true;
}

void CoreState::call_state_callback(ConnectionState state, ConnectionMode mode, std::string_view reason) {
  if (!stateSlot_.isSet()) return;
  const std::string text = callbackText(reason, kNulReasonFallback);
  stateSlot_.invoke(std::to_underlying(state), std::to_underlying(mode), text.c_str());
}

std::uint64_t CoreState::advance_generation() {
  const std::lock_guard lock(generationLock_);
  return generation_.fetch_add(1, std::memory_order_seq_cst) + 1;
}

void CoreState::emit_event(EventKind kind, const std::uint8_t* data, std::size_t length) {
  stats_->eventsEmitted.fetch_add(1, std::memory_order_relaxed);
  eventSlot_.invoke(std::to_underlying(kind), data, length);
}

void CoreState::stop_current_session() { stop_matching(std::nullopt); }

std::shared_ptr<void> CoreState::session_running() {
  {
    const std::lock_guard lock(runningLock_);
    ++running_;
  }
  // The guard outlives neither the task nor the core: the task holds the
  // core.
  return std::shared_ptr<void>(nullptr, [this](void*) {
    {
      const std::lock_guard lock(runningLock_);
      --running_;
    }
    runningChanged_.notify_all();
  });
}

bool CoreState::wait_sessions_ended(std::chrono::steady_clock::duration bound) {
  std::unique_lock lock(runningLock_);
  return runningChanged_.wait_for(lock, bound, [this] { return running_ == 0; });
}

void CoreState::stop_session(std::uint64_t generation) { stop_matching(generation); }

void CoreState::stop_matching(std::optional<std::uint64_t> generation) {
  // The stop fires before the queue closes, so a session woken by the
  // queue's close already sees the stop and closes with "disconnect", not
  // with "queue closed".
  {
    const std::lock_guard lock(stopLock_);
    if (stopSender_ && (!generation || stopGeneration_ == *generation)) {
      stopSender_->fire();
      stopSender_.reset();
    }
  }
  std::optional<RelayQueueSender> sender;
  {
    const std::lock_guard lock(queueLock_);
    if (!generation || queueGeneration_ == *generation) sender.swap(queueSender_);
  }
  // Released outside the lock: closing the queue may wake its receiver.
  sender.reset();
  if (generation && *generation != current_generation()) return;  // a newer session's gauges stay
  stats_->queueDepth.store(0, std::memory_order_relaxed);
  stats_->queueBytes.store(0, std::memory_order_relaxed);
}

void CoreState::install_session(std::optional<RelayQueueSender> sender, StopSignalSender stop) {
  install_session(std::move(sender), std::move(stop), current_generation());
}

void CoreState::install_session(std::optional<RelayQueueSender> sender, StopSignalSender stop,
                                std::uint64_t generation) {
  // Two connects racing on different threads: the newer generation keeps
  // the slots (even once its session has ended and emptied them), the
  // older session's sender and stop are released here (its session then
  // ends at once, silently).
  {
    const std::lock_guard lock(queueLock_);
    if (queueGeneration_ <= generation) {
      queueSender_.swap(sender);
      queueGeneration_ = generation;
    }
  }
  sender.reset();
  std::optional<StopSignalSender> previous(std::move(stop));
  {
    const std::lock_guard lock(stopLock_);
    if (stopGeneration_ <= generation) {
      stopSender_.swap(previous);
      stopGeneration_ = generation;
    }
  }
  if (previous) previous->fire();
}

bool CoreState::offer(Frame frame, std::uint8_t queueClass) {
  if (stats_->state.load(std::memory_order_relaxed) != std::to_underlying(ConnectionState::connected)) return false;
  std::optional<RelayQueueSender> sender;
  {
    const std::lock_guard lock(queueLock_);
    sender = queueSender_;
  }
  // The offer never waits, but it may call the queue's recovery hook, which
  // must not run under our lock.
  if (!sender) return false;
  return sender->try_send(std::move(frame), queueClass);
}

bool CoreState::busy() const {
  const auto state = static_cast<ConnectionState>(stats_->state.load(std::memory_order_relaxed));
  return state == ConnectionState::connecting || state == ConnectionState::authenticating ||
         state == ConnectionState::connected;
}

bool CoreState::set_relay_queue_policy(std::uint32_t code) {
  if (code != std::to_underlying(RelayQueuePolicy::legacy) &&
      code != std::to_underlying(RelayQueuePolicy::mediaAware)) {
    return false;
  }
  if (busy()) return false;
  policy_.store(code, std::memory_order_release);
  stats_->set_queue_policy(code == std::to_underlying(RelayQueuePolicy::mediaAware) ? "media-aware" : "legacy");
  return true;
}

}  // namespace qel::native::transport_core
