#include "platform/runtime/async_completion.hpp"

namespace qel::platform::detail {

namespace {

// Lives in the execution context, which shuts its services down (newest
// first, so before its scheduler) when it is destroyed.
class PendingCompletionsService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit PendingCompletionsService(asio::execution_context& context)
      : asio::execution_context::service(context), set_(std::make_shared<PendingCompletions>()) {}

  const std::shared_ptr<PendingCompletions>& set() const { return set_; }

 private:
  void shutdown() override { set_->dropAll(); }

  const std::shared_ptr<PendingCompletions> set_;
};

asio::execution_context::id PendingCompletionsService::id;

}  // namespace

std::shared_ptr<PendingCompletions> PendingCompletions::of(asio::execution_context& context) {
  return asio::use_service<PendingCompletionsService>(context).set();
}

bool PendingCompletions::add(PendingCompletionBase& pending) {
  if (closed_) return false;
  pending.position_ = pending_.insert(pending_.end(), &pending);
  return true;
}

void PendingCompletions::remove(PendingCompletionBase& pending) { pending_.erase(pending.position_); }

void PendingCompletions::dropAll() {
  PendingCompletionBase::Dropped dropped;
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto* pending : pending_) pending->drop(dropped);
  }
  // A waiting coroutine's handler posts the destruction of its frames to the
  // context, whose scheduler destroys them once every service has shut down.
  dropped.clear();
}

}  // namespace qel::platform::detail
