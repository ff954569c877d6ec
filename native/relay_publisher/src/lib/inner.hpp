// The state a relay publisher handle shares with its sessions: counters,
// the session generation, the last reported state, the state callback, and
// the two slots through which the caller reaches the current session (its
// stop signal and the producer side of its frame queue).
//
// Sessions hold their own reference, so an Inner outlives its handle until
// the last session has ended.
//
// Threads: everything may be called from any thread. Counters, generation
// and state are atomics; the three slots each have their own lock and no two
// are ever held together, and no lock is held while the callback runs (it
// may call back into the library). A fourth lock, held for a few
// instructions, only orders raising the generation against a session's
// check-and-store of its state.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/callback_slot.hpp"
#include "common/stop_signal.hpp"
#include "lib/frame_queue.hpp"
#include "transport/wire/native_transport_codes.hpp"

namespace qel::native::relay_publisher {

// The C interface's NativeRelayPublisherStateCallback.
using StateCallback = void (*)(void* context, std::uint8_t state, const char* message);

// The state the host sees: the same five codes as the transport core's, at
// the C header's NATIVE_RELAY_PUBLISHER_* values (the exported functions
// check that they agree). It becomes a byte only at the callback and in the
// statistics.
using PublisherState = transport::NativeTransportState;

// Reported instead of a state text that cannot cross as a C text.
inline constexpr const char* kUnreportableText = "native relay error";

class Inner {
 public:
  std::atomic<std::uint64_t> framesQueued{0};
  std::atomic<std::uint64_t> framesSent{0};
  std::atomic<std::uint64_t> bytesSent{0};
  std::atomic<std::uint64_t> queueDrops{0};
  std::atomic<std::uint64_t> queueDepth{0};
  std::atomic<std::uint64_t> connectAttempts{0};
  std::atomic<std::uint64_t> queueBytes{0};
  std::atomic<std::uint64_t> queueHighWater{0};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<PublisherState> state{PublisherState::disconnected};

  // Stores the state first, whoever is listening, then tells the callback
  // (if one is registered and not cleared) on the calling thread.
  void set_state(PublisherState newState, std::string_view text);
  // A session's report: set_state, but only while session `id` is current.
  // The check and the store are one step against next_generation(), so a
  // report that loses the race to a disconnect or a newer connect cannot
  // overwrite their state (a stale "connected" would leave the handle busy
  // with no session). False, and nothing stored or called, when superseded.
  bool set_state_if_current(std::uint64_t id, PublisherState newState, std::string_view text);
  bool is_current_session(std::uint64_t id) const { return generation.load(std::memory_order_acquire) == id; }
  // A frame left the queue: its depth and bytes go down (never below 0).
  void record_dequeued(std::uint64_t length);
  // Closes the current session's queue (unless a send still holds the
  // producer for a moment) and fires its stop signal; depth and bytes go to 0.
  void stop_session();
  // The same at the end of session `id`, but only for what that session
  // installed: a session that ends just as a newer connect takes over must
  // not close the newer session's queue, fire its signal or zero its depth.
  void stop_own_session(std::uint64_t id);

  // Raises the generation; returns the new value.
  std::uint64_t next_generation();
  // A new connect starts: every counter but connectAttempts back to 0, and
  // connectAttempts counts it.
  void reset_session_counters();
  // A frame was accepted with `depthBefore` frames already waiting.
  void raise_high_water(std::uint64_t depthBefore);
  // Takes back a frame counted into depth and bytes that the queue refused.
  void undo_enqueue(std::uint64_t length);

  void set_callback(StateCallback callback, void* context) { callbacks_.set(callback, context); }
  void clear_callbacks() { callbacks_.clear(); }

  // `session`: the id of the session they belong to (see stop_own_session).
  void install_sender(FrameSender sender, std::uint64_t session = 0);
  void install_stop_signal(StopSignalSender signal, std::uint64_t session = 0);
  // A copy of the current producer; nothing when no session takes frames.
  std::optional<FrameSender> copy_sender();

 private:
  void notify(PublisherState newState, std::string_view text);

  CallbackSlot<StateCallback> callbacks_;
  // Orders raising the generation against a session's check-and-store; held
  // for those few instructions only, never while the callback runs.
  std::mutex generationMutex_;
  // Takes the slots' contents (all, or only those of session `owner`).
  std::optional<FrameSender> take_sender(std::optional<std::uint64_t> owner);
  std::optional<StopSignalSender> take_stop_signal(std::optional<std::uint64_t> owner);

  std::mutex sessionMutex_;
  std::optional<StopSignalSender> stopSignal_;  // guarded by sessionMutex_
  std::uint64_t stopSignalOwner_ = 0;           // guarded by sessionMutex_
  std::mutex senderMutex_;
  std::optional<FrameSender> sender_;  // guarded by senderMutex_
  std::uint64_t senderOwner_ = 0;      // guarded by senderMutex_
};

// `value` minus `amount`, stopping at 0, as one atomic step.
void saturatingSubtract(std::atomic<std::uint64_t>& value, std::uint64_t amount);

}  // namespace qel::native::relay_publisher
