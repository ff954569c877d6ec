/*
 * Links a sender and its receivers through one shared state, an atomic flag plus a waiter list.
 * Firing sets the flag and wakes the waiters; wait() suspends only while the flag is unset.
 */
#include "common/stop_signal.hpp"

#include <atomic>

#include "platform/runtime/async_waiters.hpp"

namespace qel::native {

namespace detail {
struct StopSignalState {
  std::atomic<bool> fired{false};
  platform::AsyncWaiters waiters;

  void fire() {
    // Only the first call gets past the exchange, and the flag is set before anyone is woken.
    if (fired.exchange(true)) return;
    waiters.notifyAll();
  }
};
}  // namespace detail

StopSignalSender& StopSignalSender::operator=(StopSignalSender&& other) noexcept {
  if (this != &other) {
    fire();  // the sender it held is gone: that counts as fired
    state_ = std::move(other.state_);
  }
  return *this;
}

StopSignalSender::~StopSignalSender() { fire(); }

void StopSignalSender::fire() {
  // A moved-from sender has no state, so destroying it fires nothing.
  if (state_) state_->fire();
}

bool StopSignalReceiver::fired() const { return !state_ || state_->fired.load(); }

asio::awaitable<void> StopSignalReceiver::wait() const {
  if (!state_) co_return;
  // This copy keeps the state alive during the wait, even if the receiver is destroyed.
  const auto state = state_;
  auto signalled = state->waiters.waitUnless([state] { return state->fired.load(); });
  co_await std::move(signalled);
}

StopSignal makeStopSignal() {
  auto state = std::make_shared<detail::StopSignalState>();
  return StopSignal{StopSignalSender(state), StopSignalReceiver(state)};
}

}  // namespace qel::native
