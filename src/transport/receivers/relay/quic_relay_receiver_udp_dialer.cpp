// The relay receiver's dialer: the transport's one UDP dialer, given the
// subscriber's client configuration.
#include "transport/receivers/relay/quic_relay_receiver_dialer.hpp"

namespace qel::transport {
namespace {

// Fixes the ALPN and the trust source for each dial, so a caller can choose only the host, the
// port and the transport settings.
class UdpRelayReceiverDialer final : public QUICRelayReceiverDialer {
 public:
  explicit UdpRelayReceiverDialer(platform::RunLoop& loop) : dialer_(makeUdpQuicDialer(loop)) {}

  std::shared_ptr<QUICRelayReceiverDial> dial(std::string host, std::uint16_t port,
                                              platform::quic::QuicTransportSettings settings,
                                              Completion completion) override {
    platform::quic::QuicClientConfiguration configuration;
    configuration.alpn = std::string(kRelaySubscriberAlpn);
    configuration.trust = platform::quic::QuicTrust::systemStore();
    configuration.transport = std::move(settings);
    // The completion is handed straight to the inner dialer, so this class keeps no state for a
    // dial and does not see its outcome.
    return dialer_->dial(std::move(host), port, std::move(configuration), std::move(completion));
  }

 private:
  // Made once in the constructor on the given loop and shared by all later dials.
  std::shared_ptr<QUICDialer> dialer_;
};

}  // namespace

std::shared_ptr<QUICRelayReceiverDialer> makeUdpRelayReceiverDialer(platform::RunLoop& networkLoop) {
  return std::make_shared<UdpRelayReceiverDialer>(networkLoop);
}

}  // namespace qel::transport
