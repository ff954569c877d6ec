// What the relay publisher needs of a network path monitor: a text
// describing the new path each time a usable path with other interfaces
// appears (after the monitor's debounce), until stopped.
//
// Threads: start() and stop() from the network loop; the change handler
// may be called from any thread (the transport hops to its loop).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qel::transport {

class QUICRelayPathWatcher {
 public:
  virtual ~QUICRelayPathWatcher() = default;
  virtual void start(std::function<void(std::string)> onChange) = 0;
  virtual void stop() = 0;
};

// The system's network path monitor with that debounce; null where none
// can be made.
std::unique_ptr<QUICRelayPathWatcher> makeSystemPathWatcher(double debounceSeconds);

}  // namespace qel::transport
