// A watcher of the machine's network path: it reports the current path when
// started and again whenever the kernel says links or addresses changed.
// The system's source reads rtnetlink; tests hand the monitor a fake.
//
//   auto source = makeSystemNetworkPathSource();
//   source->start(queue, [](const NetworkPath& path) { ... });   // on `queue`
//   ...
//   source->cancel();                                             // on `queue`
//
// A source may report the same path twice; readers compare what they need.
//
// Thread note: start() and cancel() are called on the loop the source was
// started on, and the handler runs there; after cancel() it is never called.
#pragma once

#include <functional>
#include <memory>

#include "platform/network/network_path.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::platform {

class NetworkPathSource {
 public:
  using UpdateHandler = std::function<void(const NetworkPath& path)>;

  virtual ~NetworkPathSource() = default;

  // Reports the current path soon (posted, never inline) and every change
  // after it. Called once per source.
  virtual void start(RunLoop& loop, UpdateHandler handler) = 0;
  virtual void cancel() = 0;
};

// A fresh source for each start of a watcher.
using NetworkPathSourceFactory = std::function<std::unique_ptr<NetworkPathSource>()>;

// Links and addresses through an rtnetlink socket (interfaces from
// getifaddrs, their kinds from /sys/class/net). An interface is available
// when it is up, running and has an IP address; the path is satisfied when
// an available interface other than loopback has an IPv4 or a non-link-local
// IPv6 address. Without a netlink socket the path is reported once.
std::unique_ptr<NetworkPathSource> makeSystemNetworkPathSource();

// The path as the system source reads it now.
NetworkPath currentSystemNetworkPath();

}  // namespace qel::platform
