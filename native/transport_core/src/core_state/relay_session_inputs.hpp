// What a relay session (publisher or receiver) is given when its connect
// starts it: the connect texts, the handle's statistics, the reporter and
// deliverer bound to its generation, the receiving end of the records it
// sends to the relay, and the receiving end of its stop signal.
#pragma once

#include <memory>
#include <string>

#include "common/stop_signal.hpp"
#include "core_state/session_closures.hpp"
#include "relay_queue/relay_queue.hpp"
#include "stats/core_stats.hpp"

namespace qel::native::transport_core {

struct RelaySessionInputs {
  std::string relayUrl;
  std::string token;
  std::string roomName;
  std::shared_ptr<CoreStats> stats;
  StateReporter report;
  EventDeliverer deliver;
  // The publisher's media records, or the receiver's reverse frames.
  RelayQueueReceiver queue;
  StopSignalReceiver stop;
};

}  // namespace qel::native::transport_core
