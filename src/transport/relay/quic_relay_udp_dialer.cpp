// The relay publisher's dialer: the transport's one UDP dialer, given the
// publisher's client configuration, awaited by the publisher's coroutine.
#include <utility>

#include "platform/runtime/async_completion.hpp"
#include "transport/quic_dialer.hpp"
#include "transport/relay/quic_relay_dialer.hpp"

namespace qel::transport {
namespace {

using platform::quic::QuicConnection;
using platform::quic::QuicError;

// Holds at most one dial handle: dial() stores it in dial_ and close() takes it out. Its lambdas
// capture a plain `this`, so the object has to outlive a dial that is still awaited.
class UdpRelayDialer final : public QUICRelayDialer {
 public:
  explicit UdpRelayDialer(platform::RunLoop& loop) : dialer_(makeUdpQuicDialer(loop)) {}

  asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, std::string>> dial(
      std::string host, std::uint16_t port, platform::quic::QuicTransportSettings settings) override {
    // Cancels the dial of an earlier call, whose handle the assignment below would otherwise
    // overwrite.
    close();
    platform::quic::QuicClientConfiguration configuration;
    configuration.alpn = "qel-relay";
    configuration.trust = platform::quic::QuicTrust::systemStore();
    configuration.transport = std::move(settings);
    using Result = std::expected<std::shared_ptr<QuicConnection>, QuicError>;
    // Mutable because host and configuration are moved out when it runs, so it can start just one
    // dial.
    auto start = [this, host = std::move(host), port,
                  configuration = std::move(configuration)](platform::Completer<Result> done) mutable
        -> platform::CompletionCleanup {
      dial_ = dialer_->dial(std::move(host), port, std::move(configuration),
                            [done](Result result) mutable { done(std::move(result)); });
      // The cleanup goes through close(), so it cancels whatever dial_ holds at the time it runs.
      return [this] { close(); };
    };
    auto connected = co_await platform::awaitCompletion<Result>(std::move(start));
    // The dialer interface reports failures as text, so the QuicError is reduced to its
    // description here.
    if (!connected) co_return std::unexpected(connected.error().description());
    co_return *connected;
  }

  void close() override {
    // dial_ is emptied before cancel() runs, so a repeated or nested close() finds null and does
    // nothing.
    if (auto dial = std::exchange(dial_, nullptr)) dial->cancel();
  }

 private:
  std::shared_ptr<QUICDialer> dialer_;
  std::shared_ptr<QUICDial> dial_;
};

}  // namespace

std::unique_ptr<QUICRelayDialer> makeUdpRelayDialer(platform::RunLoop& networkLoop) {
  return std::make_unique<UdpRelayDialer>(networkLoop);
}

}  // namespace qel::transport
