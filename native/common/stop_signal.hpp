// A one-shot signal that tells a session to stop. The sender fires it; a
// sender that is destroyed without firing counts as fired, so a session
// whose owner is gone stops too.
//
//   auto [sender, receiver] = makeStopSignal();
//   co_await (receiver.wait() || work());   // awaitable_operators
//   sender.fire();
//
// Threads: every member may be called from any thread; wait() resumes on the
// waiting coroutine's executor and honours asio cancellation.
#pragma once

#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

namespace qel::native {

namespace detail {
struct StopSignalState;
}

class StopSignalSender {
 public:
  StopSignalSender() = default;
  explicit StopSignalSender(std::shared_ptr<detail::StopSignalState> state) : state_(std::move(state)) {}
  StopSignalSender(StopSignalSender&&) noexcept = default;
  StopSignalSender& operator=(StopSignalSender&& other) noexcept;
  StopSignalSender(const StopSignalSender&) = delete;
  StopSignalSender& operator=(const StopSignalSender&) = delete;
  ~StopSignalSender();

  // Idempotent.
  void fire();

 private:
  std::shared_ptr<detail::StopSignalState> state_;
};

class StopSignalReceiver {
 public:
  StopSignalReceiver() = default;
  explicit StopSignalReceiver(std::shared_ptr<detail::StopSignalState> state) : state_(std::move(state)) {}

  // True once fired or once the sender is gone (a receiver with no signal
  // at all counts as fired).
  bool fired() const;
  // Returns once fired(); throws operation_aborted when cancelled.
  asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<detail::StopSignalState> state_;
};

struct StopSignal {
  StopSignalSender sender;
  StopSignalReceiver receiver;
};

StopSignal makeStopSignal();

}  // namespace qel::native
