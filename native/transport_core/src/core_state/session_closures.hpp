// The two closures a session task gets from the interface: a state reporter
// and an event deliverer, both bound to the session's generation. Once a
// connect, disconnect or destroy has moved the handle's generation on, both
// do nothing, so a superseded session runs silently until it notices its
// stop signal.
//
// Threads: callable from any thread; the host's callback runs on the
// calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "core_state/core_state.hpp"

namespace qel::native::transport_core {

class StateReporter {
 public:
  StateReporter() = default;
  StateReporter(std::shared_ptr<CoreState> core, std::uint64_t generation)
      : core_(std::move(core)), generation_(generation) {}

  bool current() const { return core_ && core_->current_generation() == generation_; }

  void operator()(ConnectionState state, ConnectionMode mode, std::string_view reason) const {
    if (core_) core_->report_state_for(generation_, state, mode, reason);
  }

 private:
  std::shared_ptr<CoreState> core_;
  std::uint64_t generation_ = 0;
};

class EventDeliverer {
 public:
  EventDeliverer() = default;
  EventDeliverer(std::shared_ptr<CoreState> core, std::uint64_t generation)
      : core_(std::move(core)), generation_(generation) {}

  bool current() const { return core_ && core_->current_generation() == generation_; }

  void operator()(EventKind kind, std::span<const std::uint8_t> bytes) const {
    if (current()) core_->emit_event(kind, bytes.data(), bytes.size());
  }

 private:
  std::shared_ptr<CoreState> core_;
  std::uint64_t generation_ = 0;
};

}  // namespace qel::native::transport_core
