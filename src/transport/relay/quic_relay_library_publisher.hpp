// What the relay publisher transport uses of the relay publisher library:
// a handle that connects, takes records, reports its state and counts. In
// programs it is NativeRelayPublisherBridge; tests put a fake in its place.
//
// Thread note: as NativeRelayPublisherBridge: every member from any thread;
// the handler runs on the reporting thread (the caller's inside connect()
// and disconnect(), a library thread otherwise) and must hand its work on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "transport/native/native_relay_publisher_bridge.hpp"

namespace qel::transport {

class QUICRelayLibraryPublisher {
 public:
  using StateHandler = NativeRelayPublisherBridge::StateHandler;

  virtual ~QUICRelayLibraryPublisher() = default;

  // None: stop listening (before a disconnect of our own).
  virtual void setOnStateChange(StateHandler handler) = 0;
  // The library's status: 0 started, anything else refused.
  virtual std::int32_t connect(const std::string& relayURL, const std::string& token, const std::string& roomName,
                               std::size_t queueCapacity) = 0;
  // True: the library took the record.
  virtual bool send(std::span<const std::uint8_t> record) = 0;
  virtual void disconnect() = 0;
  virtual NativeRelayPublisherSnapshot stats() const = 0;

 protected:
  QUICRelayLibraryPublisher() = default;
  QUICRelayLibraryPublisher(const QUICRelayLibraryPublisher&) = delete;
  QUICRelayLibraryPublisher& operator=(const QUICRelayLibraryPublisher&) = delete;
};

// The library itself, through a new bridge; null when it cannot create a
// handle.
std::shared_ptr<QUICRelayLibraryPublisher> makeRelayPublisherLibrary();

}  // namespace qel::transport
