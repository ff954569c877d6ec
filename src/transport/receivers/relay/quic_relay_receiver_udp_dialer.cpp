// The program's way to the relay: a fresh dual-stack UDP socket per dial (as
// every connection of a system networking stack has its own), the relay's
// name resolved on a thread of its own so the network loop never blocks on
// it, and the addresses tried in the resolver's order.
#include <utility>
#include <vector>

#include "common/relay_connect.hpp"
#include "common/relay_endpoint.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "transport/receivers/relay/quic_relay_receiver_dialer.hpp"

namespace qel::transport {
namespace {

using platform::quic::QuicAddress;
using platform::quic::QuicConnection;
using platform::quic::QuicConnectionState;
using platform::quic::QuicError;
using platform::quic::QuicErrorKind;

class UdpDial final : public QUICRelayReceiverDial, public std::enable_shared_from_this<UdpDial> {
 public:
  UdpDial(platform::RunLoop& loop, std::string host, platform::quic::QuicTransportSettings settings,
          QUICRelayReceiverDialer::Completion completion)
      : loop_(loop), host_(std::move(host)), settings_(std::move(settings)), completion_(std::move(completion)) {}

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
      finish(std::unexpected(lastError.value_or(QuicError::make(QuicErrorKind::socketError, "no relay address"))));
      return;
    }
    if (endpoint_) endpoint_->close();
    auto endpoint = native::build_endpoint_for_alpn(loop_, std::string(kRelaySubscriberAlpn));
    if (!endpoint) {
      finish(std::unexpected(QuicError::make(QuicErrorKind::socketError, endpoint.error().chain())));
      return;
    }
    endpoint->configuration.transport = settings_;
    endpoint_ = std::make_shared<native::RelayEndpoint>(std::move(*endpoint));
    auto connection = endpoint_->connect(addresses[index], native::unbracketedHost(host_));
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
  std::string host_;
  platform::quic::QuicTransportSettings settings_;
  QUICRelayReceiverDialer::Completion completion_;
  std::shared_ptr<native::RelayEndpoint> endpoint_;
  std::shared_ptr<QuicConnection> connection_;  // until ready
  bool cancelled_ = false;
};

class UdpRelayReceiverDialer final : public QUICRelayReceiverDialer {
 public:
  explicit UdpRelayReceiverDialer(platform::RunLoop& loop) : loop_(loop) {}

  std::shared_ptr<QUICRelayReceiverDial> dial(std::string host, std::uint16_t port,
                                              platform::quic::QuicTransportSettings settings,
                                              Completion completion) override {
    const std::string bare = native::unbracketedHost(host);
    auto dial = std::make_shared<UdpDial>(loop_, host, std::move(settings), std::move(completion));
    const std::weak_ptr<UdpDial> weak = dial;
    if (auto literal = QuicAddress::parse(bare, port)) {
      loop_.post([weak, address = *literal] {
        if (const auto dial = weak.lock()) dial->attempt({address}, 0, std::nullopt);
      });
      return dial;
    }
    if (!resolver_) {
      resolver_ = std::make_unique<platform::SerialQueue>("com.qel.quic-relay-receiver.resolver", "qel-rx-dns");
    }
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

std::shared_ptr<QUICRelayReceiverDialer> makeUdpRelayReceiverDialer(platform::RunLoop& networkLoop) {
  return std::make_shared<UdpRelayReceiverDialer>(networkLoop);
}

}  // namespace qel::transport
