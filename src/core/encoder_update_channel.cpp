#include "core/encoder_update_channel.hpp"

#include <utility>

namespace qel::core {

void EncoderUpdateChannel::send(EncoderUpdate update) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(update));
}

void EncoderUpdateChannel::drain(const std::function<void(const EncoderUpdate&)>& handler) {
  const std::vector<EncoderUpdate> batch = takePending();
  for (const EncoderUpdate& update : batch) handler(update);
}

std::vector<EncoderUpdate> EncoderUpdateChannel::takePending() {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) return {};
  // The next batch is likely about as long as this one; keeping the capacity
  // spares the senders a reallocation under the lock.
  std::vector<EncoderUpdate> fresh;
  fresh.reserve(pending_.capacity());
  std::swap(fresh, pending_);
  return fresh;
}

}  // namespace qel::core
