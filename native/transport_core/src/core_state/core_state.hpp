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
// while a callback runs or while a queue offer runs; the only nesting is
// the generation lock around the statistics' own (leaf) lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "transport/wire/native_transport_codes.hpp"

namespace qel::native::transport_core {

using StateCallbackFunction = void (*)(void* context, std::uint8_t state, std::uint8_t mode, const char* reason);
using EventCallbackFunction = void (*)(void* context, std::uint8_t kind, const std::uint8_t* data, std::size_t length);

// The state, mode, event-kind and queue-policy codes the host sees, shared
// with the application (the exported functions check them against the C
// header). They become bytes only at the callbacks and in the statistics.
using ConnectionState = transport::NativeTransportState;
using ConnectionMode = transport::NativeTransportMode;
using EventKind = transport::NativeTransportEventType;
using RelayQueuePolicy = transport::NativeRelayQueuePolicy;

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
  void report_state(ConnectionState state, ConnectionMode mode, std::string_view reason);
  // The same, but only while `generation` is still current; `fallback`,
  // when given, is kept as the fallback reason first. The check and the
  // stores are one step against advance_generation(): a superseded
  // session's report can never land after the report of the call that
  // superseded it (a stale "connected" would leave the handle busy for
  // ever). False when the report was dropped.
  bool report_state_for(std::uint64_t generation, ConnectionState state, ConnectionMode mode, std::string_view reason,
                        std::optional<std::string_view> fallback = std::nullopt);
  // Counts the attempt, then calls the event callback (if any) with the
  // caller's own buffer.
  void emit_event(EventKind kind, const std::uint8_t* data, std::size_t length);

  std::uint64_t current_generation() const { return generation_.load(std::memory_order_acquire); }
  // Moves the generation on; the result is the new session's generation.
  std::uint64_t advance_generation();

  // Fires the current stop signal, then closes the current queue for new
  // records, and zeroes the queue gauges.
  void stop_current_session();
  // The same, for the session of `generation` only: the end of a session
  // that has just been superseded must not stop its successor.
  void stop_session(std::uint64_t generation);
  // Installs the new session's queue sender and stop signal (tagged with
  // `generation`, the current one by default), releasing (and so
  // closing/firing) whatever was there. A newer session's slots are kept:
  // then the given ones are released at once.
  void install_session(std::optional<RelayQueueSender> sender, StopSignalSender stop);
  void install_session(std::optional<RelayQueueSender> sender, StopSignalSender stop, std::uint64_t generation);

  // Offers a record to the current queue; only while connected and a queue
  // exists.
  bool offer(Frame frame, std::uint8_t queueClass);

  // True when a connect must be refused: connecting, authenticating or
  // connected.
  bool busy() const;

  // Sessions whose task has not ended yet (counted by a guard the task
  // holds, so a task the runtime drops unrun counts as ended too). A handle
  // going away waits, bounded, for them: a session that was told to stop is
  // still handing the relay its last records, and the runtime's shutdown
  // would cut that short.
  std::shared_ptr<void> session_running();
  bool wait_sessions_ended(std::chrono::steady_clock::duration bound);

  bool set_relay_queue_policy(std::uint32_t code);
  RelayQueuePolicy relay_queue_policy() const {
    return static_cast<RelayQueuePolicy>(policy_.load(std::memory_order_acquire));
  }

 private:
  void call_state_callback(ConnectionState state, ConnectionMode mode, std::string_view reason);
  // Stops the session of `generation`, or whatever session when nothing.
  void stop_matching(std::optional<std::uint64_t> generation);

  std::shared_ptr<CoreStats> stats_ = std::make_shared<CoreStats>();
  CallbackSlot<StateCallbackFunction> stateSlot_;
  CallbackSlot<EventCallbackFunction> eventSlot_;
  std::atomic<std::uint64_t> generation_{0};
  // Taken only around generation moves and generation-checked state stores
  // (and the fallback reason's own lock inside), never during a callback.
  std::mutex generationLock_;
  std::atomic<std::uint32_t> policy_{0};

  std::mutex queueLock_;
  std::optional<RelayQueueSender> queueSender_;
  // The newest generation whose session was installed (guarded by the
  // slot's lock); the slot may be empty by now.
  std::uint64_t queueGeneration_ = 0;  // guarded by queueLock_
  std::mutex stopLock_;
  std::optional<StopSignalSender> stopSender_;
  std::uint64_t stopGeneration_ = 0;  // guarded by stopLock_
  std::mutex runningLock_;
  std::condition_variable runningChanged_;
  int running_ = 0;  // guarded by runningLock_
};

}  // namespace qel::native::transport_core
