// The program's way to a QUIC server: a fresh dual-stack UDP socket per dial
// (as every connection of a system networking stack has its own), the name
// resolved on a thread of its own so the network loop never blocks on it,
// and the addresses tried in the resolver's order.
#include <utility>
#include <vector>

#include "common/relay_connect.hpp"
#include "common/relay_url.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "transport/quic_dialer.hpp"

namespace qel::transport {
namespace {

using platform::quic::QuicAddress;
using platform::quic::QuicConnection;
using platform::quic::QuicConnectionState;
using platform::quic::QuicEndpoint;
using platform::quic::QuicError;
using platform::quic::QuicErrorKind;

// One dual-stack socket reaches IPv6 and IPv4 servers alike; a host without
// IPv6 falls back to an IPv4 socket.
std::expected<std::shared_ptr<QuicEndpoint>, QuicError> bindClientSocket(platform::RunLoop& loop) {
  auto endpoint = QuicEndpoint::bind(loop, *QuicAddress::parse("::", 0));
  if (!endpoint) endpoint = QuicEndpoint::bind(loop, *QuicAddress::parse("0.0.0.0", 0));
  return endpoint;
}

class UdpDial final : public QUICDial, public std::enable_shared_from_this<UdpDial> {
 public:
  UdpDial(platform::RunLoop& loop, platform::quic::QuicClientConfiguration configuration,
          QUICDialer::Completion completion)
      : loop_(loop), configuration_(std::move(configuration)), completion_(std::move(completion)) {}

  void cancel() override {
    cancelled_ = true;
    completion_ = nullptr;
    if (connection_) connection_->cancel();
    connection_.reset();
    if (endpoint_) endpoint_->close();
  }

  // On the network loop, with the resolver's answer.
  void attempt(std::vector<QuicAddress> addresses, std::size_t index, std::optional<QuicError> lastError) {
    if (cancelled_) return;
    if (index >= addresses.size()) {
      finish(std::unexpected(lastError.value_or(QuicError::make(QuicErrorKind::socketError, "no server address"))));
      return;
    }
    if (endpoint_) endpoint_->close();
    auto endpoint = bindClientSocket(loop_);
    if (!endpoint) {
      finish(std::unexpected(endpoint.error()));
      return;
    }
    endpoint_ = std::move(*endpoint);
    auto connection = endpoint_->connect(configuration_, addresses[index]);
    if (!connection) {
      attempt(std::move(addresses), index + 1, connection.error());
      return;
    }
    connection_ = *connection;
    connection_->setStateHandler([weak = weak_from_this(), addresses = std::move(addresses), index](
                                     QuicConnectionState state, const std::optional<QuicError>& error) mutable {
      const auto self = weak.lock();
      if (!self || self->cancelled_) return;
      if (state == QuicConnectionState::ready) {
        auto ready = self->connection_;
        ready->setStateHandler(nullptr);
        self->finish(std::move(ready));
      } else if (state == QuicConnectionState::failed || state == QuicConnectionState::cancelled) {
        self->connection_.reset();
        // Another address may answer; the error of the last one is told.
        auto again = error.value_or(QuicError::make(QuicErrorKind::cancelled, "connection ended"));
        self->loop_.post([weak, addresses = std::move(addresses), index, again]() mutable {
          if (const auto self = weak.lock()) self->attempt(std::move(addresses), index + 1, again);
        });
      }
    });
  }

  void failed(QuicError error) { finish(std::unexpected(std::move(error))); }

 private:
  void finish(std::expected<std::shared_ptr<QuicConnection>, QuicError> result) {
    if (auto completion = std::exchange(completion_, nullptr)) completion(std::move(result));
  }

  platform::RunLoop& loop_;
  platform::quic::QuicClientConfiguration configuration_;
  QUICDialer::Completion completion_;
  std::shared_ptr<QuicEndpoint> endpoint_;
  std::shared_ptr<QuicConnection> connection_;
  bool cancelled_ = false;
};

class UdpQuicDialer final : public QUICDialer {
 public:
  explicit UdpQuicDialer(platform::RunLoop& loop) : loop_(loop) {}

  std::shared_ptr<QUICDial> dial(std::string host, std::uint16_t port,
                                 platform::quic::QuicClientConfiguration configuration,
                                 Completion completion) override {
    const std::string bare = native::unbracketedHost(host);
    if (configuration.serverName.empty()) configuration.serverName = bare;
    auto dial = std::make_shared<UdpDial>(loop_, std::move(configuration), std::move(completion));
    const std::weak_ptr<UdpDial> weak = dial;
    if (auto literal = QuicAddress::parse(bare, port)) {
      loop_.post([weak, address = *literal] {
        if (const auto dial = weak.lock()) dial->attempt({address}, 0, std::nullopt);
      });
      return dial;
    }
    if (!resolver_) resolver_ = std::make_unique<platform::SerialQueue>("com.qel.quic-dialer.resolver", "qel-dns");
    resolver_->post([weak, bare, port, &loop = loop_] {
      auto addresses = native::resolveRelayHost(bare, port);
      loop.post([weak, addresses = std::move(addresses)]() mutable {
        const auto dial = weak.lock();
        if (!dial) return;
        if (!addresses) {
          dial->failed(QuicError::make(QuicErrorKind::socketError, addresses.error().chain()));
          return;
        }
        dial->attempt(native::dropAdjacentDuplicates(std::move(*addresses)), 0, std::nullopt);
      });
    });
    return dial;
  }

 private:
  platform::RunLoop& loop_;
  std::unique_ptr<platform::SerialQueue> resolver_;
};

}  // namespace

std::shared_ptr<QUICDialer> makeUdpQuicDialer(platform::RunLoop& networkLoop) {
  return std::make_shared<UdpQuicDialer>(networkLoop);
}

}  // namespace qel::transport
