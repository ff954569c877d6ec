/*
 * Listens for direct connections through a QUIC endpoint bound to a wildcard UDP address, and
 * passes outgoing connections to a UDP dialer made once per network object. The listener handed
 * back shares ownership of its endpoint, reads its port from the endpoint's local address and
 * closes the endpoint when cancelled. Listening and dialing use the one run loop given to the
 * factory; it is held by reference, so it must outlive the network object.
 */
#include "transport/direct/quic_direct_network.hpp"

#include "platform/quic/quic_endpoint.hpp"

namespace qel::transport {
namespace {

using platform::quic::QuicAddress;
using platform::quic::QuicEndpoint;

class UdpDirectListener final : public QUICDirectListener {
 public:
  explicit UdpDirectListener(std::shared_ptr<QuicEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  std::uint16_t port() const override { return endpoint_->localAddress().port(); }
  void cancel() override { endpoint_->close(); }

 private:
  std::shared_ptr<QuicEndpoint> endpoint_;
};

class UdpDirectNetwork final : public QUICDirectNetwork {
 public:
  explicit UdpDirectNetwork(platform::RunLoop& loop) : loop_(loop), dialer_(makeUdpQuicDialer(loop)) {}

  std::expected<std::shared_ptr<QUICDirectListener>, platform::quic::QuicError> listen(
      platform::quic::QuicServerConfiguration configuration, GroupHandler onGroup) override {
    // The IPv6 wildcard takes IPv4 peers too; a host without IPv6 listens on
    // IPv4 alone.
    const platform::quic::QuicBindOptions options{.sharePort = true};
    auto endpoint = QuicEndpoint::bind(loop_, *QuicAddress::parse("::", 0), options);
    // Port 0 lets the system choose, so the fallback may land on another port than the first
    // attempt would have.
    if (!endpoint) endpoint = QuicEndpoint::bind(loop_, *QuicAddress::parse("0.0.0.0", 0), options);
    // Only the last attempt's error survives: when both binds fail, the caller sees the IPv4 one.
    if (!endpoint) return std::unexpected(endpoint.error());
    (*endpoint)->listen(std::move(configuration), std::move(onGroup));
    return std::make_shared<UdpDirectListener>(std::move(*endpoint));
  }

  std::shared_ptr<QUICDial> dial(std::string host, std::uint16_t port,
                                 platform::quic::QuicClientConfiguration configuration,
                                 QUICDialer::Completion completion) override {
    return dialer_->dial(std::move(host), port, std::move(configuration), std::move(completion));
  }

 private:
  platform::RunLoop& loop_;
  std::shared_ptr<QUICDialer> dialer_;
};

}  // namespace

std::shared_ptr<QUICDirectNetwork> makeUdpDirectNetwork(platform::RunLoop& networkQueue) {
  return std::make_shared<UdpDirectNetwork>(networkQueue);
}

}  // namespace qel::transport
