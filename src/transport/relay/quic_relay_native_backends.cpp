// The native backends are not wired to their bridges yet: every transport
// runs on the platform path, and no path monitor is made.
#include "transport/relay/quic_relay_transport.hpp"

namespace qel::transport {

class QUICRelayCorePublisher {};
class QUICRelayLibraryPublisher {};

QUICRelayNativePublisherBackend QUICRelayTransport::choosePreferredBackend() const {
  return QUICRelayNativePublisherBackend::disabled;
}
void QUICRelayTransport::startConnectionNativeTransportCore() {}
void QUICRelayTransport::startConnectionNativeRelayPublisher() {}
void QUICRelayTransport::releaseNativeBridges(std::shared_ptr<QUICRelayCorePublisher>,
                                              std::shared_ptr<QUICRelayLibraryPublisher>) {}
std::optional<bool> QUICRelayTransport::sendNative(std::span<const std::uint8_t>, std::unique_lock<std::mutex>&) {
  return std::nullopt;
}
std::unique_ptr<QUICRelayPathWatcher> makeSystemPathWatcher(double) { return nullptr; }

}  // namespace qel::transport
