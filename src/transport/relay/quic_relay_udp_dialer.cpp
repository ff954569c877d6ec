// The program's way to the relay: a fresh UDP socket per dial (as every
// connection of the system's networking stack has its own), the relay's
// addresses raced by native common's connector, and name resolution on a
// thread of its own so the network loop never blocks on it.
#include <utility>

#include "common/quic_awaitables.hpp"
#include "common/relay_connect.hpp"
#include "common/relay_endpoint.hpp"
#include "platform/runtime/async_completion.hpp"
#include "transport/relay/quic_relay_dialer.hpp"

namespace qel::transport {
namespace {

using platform::quic::QuicAddress;
using platform::quic::QuicConnection;

// Past the QUIC handshake timeout: the handshake's own failure is the more
// telling one.
constexpr auto kDialDeadline = std::chrono::seconds(12);

class UdpRelayDialer final : public QUICRelayDialer {
 public:
  explicit UdpRelayDialer(platform::RunLoop& loop) : loop_(loop) {}

  asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, std::string>> dial(
      std::string host, std::uint16_t port, platform::quic::QuicTransportSettings settings) override {
    close();
    auto endpoint = native::build_endpoint_for_alpn(loop_, "qel-relay");
    if (!endpoint) co_return std::unexpected(endpoint.error().chain());
    endpoint->configuration.transport = settings;
    endpoint_ = std::make_shared<native::RelayEndpoint>(std::move(*endpoint));
    const auto held = endpoint_;
    auto connecting = native::connect_relay_addresses(
        *held, native::RelayTarget{host, port}, kDialDeadline,
        [this](std::string name, std::uint16_t namePort) { return resolve(std::move(name), namePort); });
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(connected.error().chain());
    co_return *connected;
  }

  void close() override {
    if (endpoint_) endpoint_->close();
    endpoint_.reset();
  }

 private:
  using Addresses = std::expected<std::vector<QuicAddress>, native::NativeError>;

  asio::awaitable<Addresses> resolve(std::string host, std::uint16_t port) {
    // A literal address needs no resolver.
    if (auto literal = QuicAddress::parse(host, port)) co_return std::vector<QuicAddress>{*literal};
    if (!resolver_) resolver_ = std::make_unique<platform::SerialQueue>("com.qel.quic-relay.resolver", "qel-relay-dns");
    auto* resolverQueue = resolver_.get();
    auto start = [resolverQueue, host, port](platform::Completer<Addresses> done) -> platform::CompletionCleanup {
      resolverQueue->post([done, host, port] { done(native::resolveRelayHost(host, port)); });
      return {};
    };
    auto resolved = platform::awaitCompletion<Addresses>(std::move(start));
    co_return co_await std::move(resolved);
  }

  platform::RunLoop& loop_;
  std::shared_ptr<native::RelayEndpoint> endpoint_;
  std::unique_ptr<platform::SerialQueue> resolver_;
};

}  // namespace

std::unique_ptr<QUICRelayDialer> makeUdpRelayDialer(platform::RunLoop& networkLoop) {
  return std::make_unique<UdpRelayDialer>(networkLoop);
}

}  // namespace qel::transport
