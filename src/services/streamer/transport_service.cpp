/*
 * Creates the sender and receiver transports for a session, holds the current one of each, and
 * relays the current sender's mode changes to a single handler. The mutex guards the two pointers
 * and the handler; methods copy or take what they need under it and make their calls into
 * transports and handlers after releasing it. Relay retries and the receiver's stop are posted to
 * the main loop, whereas teardown() stops the sender directly on the calling thread.
 */
#include "services/streamer/transport_service.hpp"

#include <spdlog/logger.h>

#include <utility>

#include "platform/runtime/log.hpp"
#include "transport/receivers/hybrid_stream/hybrid_stream_receiver.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"
#include "transport/sender/sender_config.hpp"

namespace qel::services {

std::string_view description(TransportServiceError error) {
  switch (error) {
    case TransportServiceError::noSender: return "No sender transport configured";
    case TransportServiceError::noReceiver: return "No receiver transport configured";
    case TransportServiceError::notConnected: return "Transport not connected";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new enumerator lacks a case.
  return "Transport not connected";
}

std::shared_ptr<TransportService> TransportService::make(Services services) {
  // Shared ownership is required: createSender() uses weak_from_this(), which would yield an empty
  // pointer for a service not owned by a shared_ptr, and mode changes would then go nowhere.
  return std::shared_ptr<TransportService>(new TransportService(std::move(services)));
}

TransportService::TransportService(Services services)
    : logger_(platform::logger("qel.services.transport")), services_(std::move(services)) {}

transport::HybridTransportConfig TransportService::senderTransportConfig(core::SessionType sessionType,
                                                                         transport::HybridTransportConfig config,
                                                                         std::optional<std::string> relayURL,
                                                                         std::optional<std::string> relayToken) {
  const auto profile = core::SessionProfile::forType(sessionType);
  // An absent URL or token leaves the value already in the config, so callers can supply either
  // through the config or as an argument.
  if (relayURL) config.relayURL = std::move(relayURL);
  if (relayToken) config.relayPublisherToken = std::move(relayToken);
  // The session type decides these two settings, replacing whatever the caller's config held: a
  // profile with p2pEnabled false gives disableP2P true.
  config.disableP2P = !profile.transport.p2pEnabled;
  config.tierPriority = profile.transport.tierPriority;
  return config;
}

std::shared_ptr<transport::HybridStreamSender> TransportService::createSender(
    std::shared_ptr<platform::room::Room> room, core::SessionType sessionType,
    transport::HybridTransportConfig transportConfig, std::optional<std::string> relayURL,
    std::optional<std::string> relayToken) {
  auto senderConfig = sessionType == core::SessionType::colour ? transport::SenderConfig::colourSession()
                                                               : transport::SenderConfig::editorialSession();
  auto transportOptions = services_.transport;
  // Overrides any loop in the copied options, so the transport and the sender built on it share
  // the service's main loop.
  transportOptions.mainLoop = services_.mainLoop;
  // The room is copied here because the sender's make() below still needs it and takes it by move.
  auto hybrid = transport::HybridP2PTransport::make(
      room, senderTransportConfig(sessionType, std::move(transportConfig), std::move(relayURL), std::move(relayToken)),
      std::move(transportOptions));
  auto sender = transport::HybridStreamSender::make(std::move(room), std::move(senderConfig), std::move(hybrid),
                                                    *services_.mainLoop);

  // The sender's own address tells a replaced sender's late callbacks from
  // the current one's; the service is held weakly, so a sender outliving it
  // forwards nothing.
  sender->onModeChange = [weak = weak_from_this(), from = sender.get()](transport::HybridTransportMode mode,
                                                                        const std::string& reason) {
    if (const auto service = weak.lock()) service->forwardModeChange(from, mode, reason);
  };
  {
    const std::lock_guard lock(lock_);
    // Stored only after the mode callback is set. From here on, a previous sender fails the
    // identity check in forwardModeChange().
    sender_ = sender;
  }
  logger_->info("Created sender for {} session", platform::toWire(sessionType));
  return sender;
}

std::shared_ptr<transport::HybridStreamReceiver> TransportService::createReceiver(
    std::shared_ptr<platform::room::Room> room, transport::HybridTransportConfig transportConfig) {
  auto receiver = transport::HybridStreamReceiver::make(
      std::move(room), std::move(transportConfig),
      {.mainLoop = services_.mainLoop, .parseQueue = services_.receiverParseQueue, .transport = services_.transport});
  {
    const std::lock_guard lock(lock_);
    receiver_ = receiver;
  }
  logger_->info("Created receiver transport");
  return receiver;
}

asio::awaitable<void> TransportService::startStream(transport::StreamMetadata metadata) {
  // This local copy lives in the coroutine frame and keeps the sender alive across the await, even
  // if teardown() or another createSender() drops the service's reference meanwhile.
  const auto current = sender();
  // An asio::awaitable body runs only once awaited, so a missing sender surfaces at the caller's
  // co_await, not at the call itself.
  if (!current) throw TransportServiceFailure(TransportServiceError::noSender);
  auto start = current->startStream(std::move(metadata));
  co_await std::move(start);
}

std::shared_ptr<transport::HybridStreamSender> TransportService::sender() const {
  const std::lock_guard lock(lock_);
  return sender_;
}

std::shared_ptr<transport::HybridStreamReceiver> TransportService::receiver() const {
  const std::lock_guard lock(lock_);
  return receiver_;
}

void TransportService::setOnModeChange(ModeChangeHandler handler) {
  const std::lock_guard lock(lock_);
  onModeChange_ = std::move(handler);
}

void TransportService::forwardModeChange(const transport::HybridStreamSender* from, transport::HybridTransportMode mode,
                                         const std::string& reason) {
  ModeChangeHandler handler;
  {
    const std::lock_guard lock(lock_);
    // Drops reports from a sender that was replaced or torn down. The pointer is only compared,
    // never dereferenced.
    if (sender_.get() != from) return;
    // Copied so that it runs without the lock: a handler may call sender() or setOnModeChange()
    // without deadlocking. A handler replaced at this moment can still receive this one change.
    handler = onModeChange_;
  }
  if (handler) handler(mode, reason);
}

void TransportService::retryRelay() {
  const auto current = sender();
  if (!current) return;
  // Whether the sender is streaming is checked when the post runs, not when it is queued, so a
  // stream stopped in between gets no retry. The weak pointer keeps a queued retry from prolonging
  // the sender's life.
  services_.mainLoop->post([weak = std::weak_ptr(current)] {
    const auto sender = weak.lock();
    if (sender && sender->isStreaming()) sender->transport()->retryQUICRelay();
  });
}

void TransportService::teardown() {
  std::shared_ptr<transport::HybridStreamSender> sender;
  std::shared_ptr<transport::HybridStreamReceiver> receiver;
  {
    const std::lock_guard lock(lock_);
    // Emptying both members first means a mode change raised while the sender stops no longer
    // matches sender_ and is not forwarded. A second teardown() finds null pointers and stops
    // nothing.
    sender = std::exchange(sender_, nullptr);
    receiver = std::exchange(receiver_, nullptr);
  }
  if (sender) sender->stopStream();
  // The closure owns the receiver, keeping it alive until the loop has run stopReceiving();
  // teardown() does not wait for that.
  if (receiver) services_.mainLoop->post([receiver = std::move(receiver)] { receiver->stopReceiving(); });
  logger_->info("Transport service torn down");
}

}  // namespace qel::services
