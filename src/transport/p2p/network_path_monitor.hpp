// One debounced notice that the set of usable network interfaces changed.
//
// Each path the system reports is reduced to a signature: its status, "|",
// then one "name/type" entry per available interface, sorted and joined
// with "," ("satisfied|eth0/wiredEthernet,lo/loopback"). The first path after
// start() is only a baseline. A later path with another signature cancels a
// pending notice; when it is satisfied, a new notice is scheduled for
// `debounceInterval` later, carrying the new signature; when it is not, the
// monitor logs that it holds back and waits for a usable path. So a notice
// goes out only for a satisfied path that stood unchanged for the interval.
//
//   NetworkPathMonitor monitor(0.5);
//   monitor.setPathChangedCallback([queue](const std::string& path) { queue->post(...); });
//   monitor.start();
//
// Thread note: start(), stop() and the callback accessors may be called from
// any thread; start() and stop() return at once and act on the monitor's
// queue ("qel.transport.path-monitor", or the loop given), where path
// updates, the debounce timer and the callback run too. The path state is
// touched only there; the callback is guarded by its own lock and called
// outside it. Work still queued when the monitor goes does nothing, except
// the final stop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/network/network_path_source.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::platform {
class SerialQueue;
}

namespace qel::transport {

class NetworkPathMonitor {
 public:
  using PathChangedCallback = std::function<void(const std::string& signature)>;

  // Its own queue and the system's path source.
  explicit NetworkPathMonitor(double debounceInterval);
  // On `queue` (which must outlive the monitor's work), with paths from
  // sources the factory makes, one per start().
  NetworkPathMonitor(double debounceInterval, platform::RunLoop& queue, platform::NetworkPathSourceFactory sources);
  ~NetworkPathMonitor();
  NetworkPathMonitor(const NetworkPathMonitor&) = delete;
  NetworkPathMonitor& operator=(const NetworkPathMonitor&) = delete;

  PathChangedCallback pathChangedCallback() const;
  void setPathChangedCallback(PathChangedCallback callback);

  void start();
  // Cancels a pending notice and the watch and forgets the baseline.
  void stop();

  static std::string signature(const platform::NetworkPath& path);

 private:
  struct Shared;

  std::unique_ptr<platform::SerialQueue> ownQueue_;  // destroyed last: drains the final stop
  std::shared_ptr<Shared> shared_;
};

}  // namespace qel::transport
