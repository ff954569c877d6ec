// The mailbox between the threads that want the video encoder changed (the
// bitrate controller, codec negotiation) and the one thread that owns it.
//
// Threads: send() from any thread at any time; drain() only from the thread
// that owns the encoder, at points of its own choosing. The lock is held only
// for an append or a swap of the list, never while a handler runs, so a
// handler may itself send; what it sends is taken by the next drain.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "core/encoder_update.hpp"

namespace qel::core {

class EncoderUpdateChannel {
 public:
  EncoderUpdateChannel() = default;
  EncoderUpdateChannel(const EncoderUpdateChannel&) = delete;
  EncoderUpdateChannel& operator=(const EncoderUpdateChannel&) = delete;

  // Queues `update` behind everything posted before it.
  void send(EncoderUpdate update);

  // Calls `handler` once per pending update, oldest first, outside the lock.
  // Nothing pending: the handler is not called. No update is merged or
  // dropped; two bitrate updates both arrive, the later one last.
  void drain(const std::function<void(const EncoderUpdate&)>& handler);

 private:
  std::vector<EncoderUpdate> takePending();

  std::mutex mutex_;
  // Guarded by mutex_: posted and not yet taken, oldest first.
  std::vector<EncoderUpdate> pending_;
};

}  // namespace qel::core
