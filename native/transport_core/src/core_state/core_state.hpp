// What one transport core handle shares between the caller's threads and its
// session task: the statistics, the two callback slots, the generation, the
// sending end of the current relay queue and the stop signal of the current
// session.
//
// The generation silences superseded sessions: every connect, disconnect and
// destroy moves it on before stopping the old session, and the session's
// reporter and deliverer (session_closures.hpp) compare against it before
// calling the host.
//
// Threads: everything may be called from any thread. No lock here is held
// while another is taken, while a callback runs or while a queue offer runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/callback_slot.hpp"
#include "common/stop_signal.hpp"
#include "relay_queue/frame.hpp"
#include "relay_queue/relay_queue.hpp"
#include "stats/core_stats.hpp"

namespace qel::native::transport_core {

using StateCallbackFunction = void (*)(void* context, std::uint8_t state, std::uint8_t mode, const char* reason);
using EventCallbackFunction = void (*)(void* context, std::uint8_t kind, const std::uint8_t* data, std::size_t length);

// The state and mode bytes the host sees.
namespace core_state {
inline constexpr std::uint8_t disconnected = 0;
inline constexpr std::uint8_t connecting = 1;
inline constexpr std::uint8_t authenticating = 2;
inline constexpr std::uint8_t connected = 3;
inline constexpr std::uint8_t failed = 4;
}  // namespace core_state
namespace core_mode {
inline constexpr std::uint8_t idle = 0;
inline constexpr std::uint8_t relayPublisher = 1;
inline constexpr std::uint8_t relayReceiver = 2;
inline constexpr std::uint8_t directP2p = 3;
}  // namespace core_mode
namespace event_kind {
inline constexpr std::uint8_t video = 1;
inline constexpr std::uint8_t audio = 2;
inline constexpr std::uint8_t metadata = 3;
inline constexpr std::uint8_t color = 4;
inline constexpr std::uint8_t timecode = 5;
inline constexpr std::uint8_t control = 6;
inline constexpr std::uint8_t signaling = 7;
inline constexpr std::uint8_t keyframeRequest = 8;
}  // namespace event_kind

// The queue policies the host may choose.
enum class RelayQueuePolicy : std::uint32_t { legacy = 0, mediaAware = 1 };

// The fixed sentence of a direct-path request.
inline constexpr std::string_view kDirectPathUnavailable =
    "direct P2P path manager is not enabled in this transport core";

class CoreState {
 public:
  CoreState();
  CoreState(const CoreState&) = delete;
  CoreState& operator=(const CoreState&) = delete;

  const std::shared_ptr<CoreStats>& stats() const { return stats_; }

  void set_state_callback(StateCallbackFunction function, void* context);
  void set_event_callback(EventCallbackFunction function, void* context);
  // Detaches both callbacks; waits for running calls unless this thread is
  // inside a callback of this library (it would wait for itself).
  void clear_callbacks();

  // Stores the bytes in the statistics, then calls the state callback (if
  // any) on this thread. A reason holding NUL reaches the host as
  // "native transport error".
  void report_state(std::uint8_t state, std::uint8_t mode, std::string_view reason);
  // Counts the attempt, then calls the event callback (if any) with the
  // caller's own buffer.
  void emit_event(std::uint8_t kind, const std::uint8_t* data, std::size_t length);

  std::uint64_t current_generation() const { return generation_.load(std::memory_order_acquire); }
  // Moves the generation on; the result is the new session's generation.
  std::uint64_t advance_generation() { return generation_.fetch_add(1, std::memory_order_seq_cst) + 1; }

  // Fires the current stop signal, then closes the current queue for new
  // records, and zeroes the queue gauges.
  void stop_current_session();
  // Installs the new session's queue sender and stop signal, releasing (and
  // so closing/firing) whatever was there.
  void install_session(std::optional<RelayQueueSender> sender, StopSignalSender stop);

  // Offers a record to the current queue; only while connected and a queue
  // exists.
  bool offer(Frame frame, std::uint8_t queueClass);

  // True when a connect must be refused: connecting, authenticating or
  // connected.
  bool busy() const;

  bool set_relay_queue_policy(std::uint32_t code);
  RelayQueuePolicy relay_queue_policy() const {
    return static_cast<RelayQueuePolicy>(policy_.load(std::memory_order_acquire));
  }

 private:
  std::shared_ptr<CoreStats> stats_ = std::make_shared<CoreStats>();
  CallbackSlot<StateCallbackFunction> stateSlot_;
  CallbackSlot<EventCallbackFunction> eventSlot_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint32_t> policy_{0};

  std::mutex queueLock_;
  std::optional<RelayQueueSender> queueSender_;
  std::mutex stopLock_;
  std::optional<StopSignalSender> stopSender_;
};

}  // namespace qel::native::transport_core
