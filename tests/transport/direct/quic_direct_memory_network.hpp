// The direct transport's listener and dialer joined in memory on virtual
// time: every dial is one QuicMemoryPair (one client connection group) whose
// server side goes to the listener's group handler. Tests reach the raw
// connections on both sides, and may dial without a transport to play a
// hostile or scripted peer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/quic/quic_memory_pair.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "transport/direct/quic_direct_network.hpp"
#include "transport/direct/quic_direct_options.hpp"
#include "transport/direct/quic_direct_transport.hpp"

namespace qel::transport::test {

// Answers dials inside the process, so transports run over QUIC connections without sockets or
// real time. listen stores the server configuration and the group handler; a later dial builds a
// pair from that configuration, passes the accepted side to the handler, and reports the client
// side through its completion once the handshake ends. A dial made before listen gets no answer,
// so the server must start first. Both listen and dial call shared_from_this, so the object must
// be owned by a shared_ptr.
class MemoryDirectNetwork final : public QUICDirectNetwork, public std::enable_shared_from_this<MemoryDirectNetwork> {
 public:
  explicit MemoryDirectNetwork(platform::ManualExecutor& loop) : loop_(loop) {}

  // Knobs a test sets before the call they concern.
  std::uint16_t listenerPort = 47000;
  // A swallowed dial is still counted and its host recorded, but its completion is dropped without
  // a call, so the caller needs its own deadline.
  bool blackhole = false;  // dials never complete
  platform::quic::QuicLinkParameters toServer{.delay = std::chrono::milliseconds(10)};
  platform::quic::QuicLinkParameters toClient{.delay = std::chrono::milliseconds(10)};

  struct Link {
    std::unique_ptr<platform::quic::QuicMemoryPair> pair;
    // Null until the pair accepts the connection, so code that may run earlier must check it.
    std::shared_ptr<platform::quic::QuicConnection> server;
  };
  // Kept in dial order, without unanswered or failed dials, so the size here can lag behind dials.
  // Entries stay after their connections end.
  std::vector<std::shared_ptr<Link>> links;
  int dials = 0;
  std::optional<platform::quic::QuicServerConfiguration> serverConfiguration;
  std::vector<std::string> dialledHosts;

  std::expected<std::shared_ptr<QUICDirectListener>, platform::quic::QuicError> listen(
      platform::quic::QuicServerConfiguration configuration, GroupHandler onGroup) override {
    serverConfiguration = std::move(configuration);
    onGroup_ = std::move(onGroup);
    listening_ = true;
    return std::make_shared<Listener>(shared_from_this());
  }

  std::shared_ptr<QUICDial> dial(std::string host, std::uint16_t port,
                                 platform::quic::QuicClientConfiguration configuration,
                                 QUICDialer::Completion completion) override {
    (void)port;
    ++dials;
    dialledHosts.push_back(std::move(host));
    auto dial = std::make_shared<Dial>();
    if (blackhole || !serverConfiguration || !listening_) return dial;  // nobody answers
    auto link = std::make_shared<Link>();
    // The network holds the links and they hold the pairs, so a strong capture in a pair's
    // callback would risk a cycle.
    const std::weak_ptr<MemoryDirectNetwork> weak = shared_from_this();
    auto made = platform::quic::QuicMemoryPair::create(
        loop_, configuration, *serverConfiguration,
        [weak, rawLink = link.get()](std::shared_ptr<platform::quic::QuicConnection> accepted) {
          // Recorded before the decision below, so a test can also see a connection that is
          // refused.
          rawLink->server = accepted;
          const auto self = weak.lock();
          // Checked again because the listener may have been cancelled between the dial and this
          // moment.
          if (self && self->listening_ && self->onGroup_) {
            self->onGroup_(accepted);
          } else {
            accepted->cancel();
          }
        },
        toServer, toClient);
    if (!made) {
      // Posted rather than called, so the completion cannot run before the caller has the returned
      // handle.
      loop_.post([completion = std::move(completion), error = made.error()]() mutable { completion(std::unexpected(error)); });
      return dial;
    }
    link->pair = std::move(*made);
    links.push_back(link);
    dial->connection = link->pair->client();
    dial->completion = std::move(completion);
    // The handler holds the dial weakly because the dial owns the connection. A caller that drops
    // the returned handle therefore loses its completion.
    link->pair->client()->setStateHandler(
        [weakDial = std::weak_ptr<Dial>(dial)](platform::quic::QuicConnectionState state,
                                               const std::optional<platform::quic::QuicError>& error) {
          const auto dial = weakDial.lock();
          if (!dial || !dial->completion || state == platform::quic::QuicConnectionState::preparing) return;
          // Taken out before the call, so a later state change finds nothing left and the dial
          // cannot complete twice.
          auto completion = std::exchange(dial->completion, nullptr);
          if (state == platform::quic::QuicConnectionState::ready) {
            // Cleared before the completion runs, since that may install the new owner's handler
            // and clearing afterwards would wipe it out.
            dial->connection->setStateHandler(nullptr);
            completion(dial->connection);
          } else {
            completion(std::unexpected(error.value_or(
                platform::quic::QuicError::make(platform::quic::QuicErrorKind::cancelled, "connection ended"))));
          }
        });
    return dial;
  }

  // A client without a transport (a raw or hostile peer), ready or failed
  // once the loop has run its handshake.
  std::shared_ptr<platform::quic::QuicConnection> rawClient(
      const std::string& fingerprint, const std::function<void(platform::quic::QuicClientConfiguration&)>& adjust = {}) {
    std::shared_ptr<platform::quic::QuicConnection> ready;
    std::optional<platform::quic::QuicError> failed;
    auto configuration = directClientConfiguration(fingerprint);
    if (adjust) adjust(configuration);
    // The handle is kept because, without it, the state handler would find no dial and neither
    // result would be set.
    holds_.push_back(dial("127.0.0.1", listenerPort, configuration,
                          [&](std::expected<std::shared_ptr<platform::quic::QuicConnection>, platform::quic::QuicError>
                                  dialled) {
                            if (dialled) {
                              ready = *dialled;
                            } else {
                              failed = dialled.error();
                            }
                          }));
    loop_.driveUntil([&] { return ready || failed; });
    return ready;
  }

  std::size_t liveServerConnections() const {
    std::size_t live = 0;
    for (const auto& link : links) {
      if (link->server && (link->server->state() == platform::quic::QuicConnectionState::ready ||
                           link->server->state() == platform::quic::QuicConnectionState::preparing)) {
        ++live;
      }
    }
    return live;
  }

  bool listening() const { return listening_; }

 private:
  struct Dial final : QUICDial {
    std::shared_ptr<platform::quic::QuicConnection> connection;
    QUICDialer::Completion completion;
    void cancel() override {
      // Cleared first, so the state change caused by cancelling the connection is not reported to
      // the caller.
      completion = nullptr;
      if (connection) connection->cancel();
    }
  };

  struct Listener final : QUICDirectListener {
    explicit Listener(std::weak_ptr<MemoryDirectNetwork> network) : network(std::move(network)) {}
    std::weak_ptr<MemoryDirectNetwork> network;
    std::uint16_t port() const override {
      const auto held = network.lock();
      return held ? held->listenerPort : 0;
    }
    void cancel() override {
      const auto held = network.lock();
      if (!held) return;
      // Set before the cancels, so new dials go unanswered and connections still arriving are
      // turned away. The links stay for inspection.
      held->listening_ = false;
      for (const auto& link : held->links) {
        if (link->server) link->server->cancel();
      }
    }
  };

  platform::ManualExecutor& loop_;
  GroupHandler onGroup_;
  bool listening_ = false;
  std::vector<std::shared_ptr<QUICDial>> holds_;
};

}  // namespace qel::transport::test
