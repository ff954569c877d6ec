// Asking the publisher for its stream description until the receiver holds
// one: a small task on the main loop, requests on the room's control topic
// after each delay in turn.
#include "platform/runtime/sleep.hpp"
#include "transport/control/native_playback_control_publisher.hpp"
#include "transport/receivers/relay/quic_relay_receiver_impl.hpp"

namespace qel::transport {

platform::Task<void> QUICRelayReceiver::requestStreamMetadataUntilReceived(std::weak_ptr<platform::room::Room> room,
                                                                           std::string controlTopic, std::string client,
                                                                           std::vector<double> delays) {
  platform::RunLoop& loop = impl_->main_;
  return platform::spawn(loop,
                         [weak = std::weak_ptr(impl_), room = std::move(room), controlTopic = std::move(controlTopic),
                          client = std::move(client), delays = std::move(delays), &loop]() -> asio::awaitable<void> {
                           for (const double delay : delays) {
                             // Cancellation ends the sleep, and with it the loop.
                             co_await platform::sleepFor(loop, platform::durationFromSeconds(delay));
                             const auto receiver = weak.lock();
                             auto target = room.lock();
                             if (!receiver || !target) co_return;
                             {
                               std::lock_guard lock(receiver->mutex_);
                               if (receiver->hasStreamMetadata_) co_return;
                             }
                             receiver->log_->info("Requesting stream metadata from the publisher");
                             try {
                               co_await NativePlaybackControlPublisher::publishMetadataRequest(std::move(target),
                                                                                               controlTopic, client);
                             } catch (...) {
                               // A failed publication is not retried on its own: the next delay's
                               // request follows. Cancellation ends the next sleep.
                             }
                           }
                         });
}

}  // namespace qel::transport
