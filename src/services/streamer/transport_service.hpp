// The sending application's factory and holder for a session's stream
// transports: it makes the stream sender with a transport configuration
// fitted to the session type (or, where the application receives, a
// receiver), keeps at most one of each, forwards the current sender's mode
// changes to one callback, and tears both down.
//
//   auto service = TransportService::make({.mainLoop = &mainLoop});
//   service->setOnModeChange([&](HybridTransportMode mode, const std::string& reason) { ... });
//   auto sender = service->createSender(room, core::SessionType::colour, config, relayURL, relayToken);
//   co_await service->startStream(metadata);    // on the main loop
//   service->retryRelay();                      // when the session finds it stranded
//   ...
//   service->teardown();
//
// A replaced sender is not stopped (its owner may still be draining it),
// but its mode changes no longer reach onModeChange: only the current
// sender steers the session's tiers and bitrate.
//
// Threads: any. The lock is held only to read or swap the sender, the
// receiver and the callback; transports are made, started and stopped
// outside it. Mode changes are forwarded on the sender's callback thread.
// The receiver is stopped on the main loop, so teardown() returns before it
// has stopped.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/session_profile.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/run_loop.hpp"
#include "transport/description/stream_metadata.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/hybrid/hybrid_transport_mode.hpp"

namespace spdlog {
class logger;
}

namespace qel::transport {
class HybridStreamSender;
class HybridStreamReceiver;
}  // namespace qel::transport

namespace qel::services {

enum class TransportServiceError : std::uint8_t { noSender, noReceiver, notConnected };

// "No sender transport configured", "No receiver transport configured",
// "Transport not connected".
std::string_view description(TransportServiceError error);

// What startStream throws.
struct TransportServiceFailure : std::exception {
  explicit TransportServiceFailure(TransportServiceError error) : error(error) {}
  const char* what() const noexcept override { return description(error).data(); }
  TransportServiceError error;
};

class TransportService : public std::enable_shared_from_this<TransportService> {
 public:
  using ModeChangeHandler = std::function<void(transport::HybridTransportMode, const std::string&)>;

  struct Services {
    // Where the transports run their main-loop work and the receiver is
    // stopped. Required.
    platform::RunLoop* mainLoop = nullptr;
    // How each transport is made (factory, path monitor, discovery); its
    // own mainLoop is replaced by the one above.
    transport::HybridP2PTransportOptions transport{};
    // The receiver's parse queue; null: a queue of the receiver's own.
    std::shared_ptr<platform::RunLoop> receiverParseQueue{};
  };

  // Empty: no sender, no receiver, no callback.
  static std::shared_ptr<TransportService> make(Services services);
  TransportService(const TransportService&) = delete;
  TransportService& operator=(const TransportService&) = delete;

  // The configuration is changed for the session type: the relay URL and
  // publisher token given here replace the configuration's own; direct paths
  // and the tier priority follow the type's standard profile; everything
  // else is kept. Replaces an earlier sender without stopping it.
  std::shared_ptr<transport::HybridStreamSender> createSender(std::shared_ptr<platform::room::Room> room,
                                                              core::SessionType sessionType,
                                                              transport::HybridTransportConfig transportConfig,
                                                              std::optional<std::string> relayURL,
                                                              std::optional<std::string> relayToken);
  // The configuration is used as given. Replaces an earlier receiver
  // without stopping it; its mode changes are not forwarded.
  std::shared_ptr<transport::HybridStreamReceiver> createReceiver(std::shared_ptr<platform::room::Room> room,
                                                                  transport::HybridTransportConfig transportConfig);

  // The current sender's startStream; throws TransportServiceFailure
  // (noSender) without one, else passes on the sender's own result.
  asio::awaitable<void> startStream(transport::StreamMetadata metadata);

  std::shared_ptr<transport::HybridStreamSender> sender() const;
  std::shared_ptr<transport::HybridStreamReceiver> receiver() const;

  // Told of every mode change of the current sender, with the transport's
  // reason, on the sender's callback thread.
  void setOnModeChange(ModeChangeHandler handler);

  // Asks the current sender's transport, on the main loop, to connect its
  // relay again when the sender is streaming and the transport is
  // disconnected: a relay it has given up is not tried again by itself.
  // Returns at once; the outcome arrives through onModeChange.
  void retryRelay();

  // Empties both slots: stops the sender's stream on the calling thread and
  // queues the receiver's stop on the main loop without waiting for it. The
  // service can be used again afterwards.
  void teardown();

  // The transport configuration a sender of `sessionType` gets.
  static transport::HybridTransportConfig senderTransportConfig(core::SessionType sessionType,
                                                                transport::HybridTransportConfig transportConfig,
                                                                std::optional<std::string> relayURL,
                                                                std::optional<std::string> relayToken);

 private:
  explicit TransportService(Services services);
  void forwardModeChange(const transport::HybridStreamSender* from, transport::HybridTransportMode mode,
                         const std::string& reason);

  const std::shared_ptr<spdlog::logger> logger_;
  const Services services_;
  mutable std::mutex lock_;
  std::shared_ptr<transport::HybridStreamSender> sender_;      // lock_
  std::shared_ptr<transport::HybridStreamReceiver> receiver_;  // lock_
  ModeChangeHandler onModeChange_;                             // lock_
};

}  // namespace qel::services
