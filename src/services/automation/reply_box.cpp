#include "services/automation/reply_box.hpp"

#include <utility>

namespace qel::services {

bool ReplyBox::fulfil(std::string data) {
  {
    const std::lock_guard guard(lock_);
    if (cancelled_ || data_) return false;
    data_ = std::move(data);
  }
  ready_.notify_all();
  return true;
}

bool ReplyBox::cancelled() const {
  const std::lock_guard guard(lock_);
  return cancelled_;
}

void ReplyBox::cancel() {
  {
    const std::lock_guard guard(lock_);
    cancelled_ = true;
  }
  ready_.notify_all();
}

std::optional<std::string> ReplyBox::wait(platform::Duration limit) {
  std::unique_lock guard(lock_);
  ready_.wait_for(guard, limit, [&] { return data_.has_value() || cancelled_; });
  if (data_ && !cancelled_) return std::move(data_);
  cancelled_ = true;
  return std::nullopt;
}

}  // namespace qel::services
