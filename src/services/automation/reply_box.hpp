// The meeting point of one connection's worker and the handler that makes
// its reply: the handler fills the box once, the worker waits for it a
// bounded time and gives up by cancelling it, after which the box never
// hands out a reply and the handler may skip its work.
//
// Threads: any; the box orders the write of the reply before its read.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/runtime/clocks.hpp"

namespace qel::services {

class ReplyBox {
 public:
  // Stores the reply and wakes the worker; false (reply dropped) once the
  // box was cancelled or already filled.
  bool fulfil(std::string data);
  bool cancelled() const;
  void cancel();
  // The reply, once it exists; nothing after `limit` (the box is then
  // cancelled) or when it was cancelled.
  std::optional<std::string> wait(platform::Duration limit);

 private:
  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::optional<std::string> data_;  // guarded by lock_
  bool cancelled_ = false;           // guarded by lock_
};

}  // namespace qel::services
