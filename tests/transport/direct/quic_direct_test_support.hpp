// A direct transport in the client role whose connected path is a real
// QUIC connection joined in memory to a host (QuicMemoryPair) on virtual
// time: the host opens a stream and writes bytes, the transport reads them
// as its primary stream.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "platform/network/interface_address_source.hpp"
#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_memory_pair.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "transport/direct/quic_direct_tls_identity.hpp"
#include "transport/direct/quic_direct_transport.hpp"

namespace qel::transport::test {

inline constexpr const char* kDirectAlpn = "qel-p2p";

// One identity for every test: making a key is cheap, but the tests need
// none of their own.
inline const QUICDirectTLSIdentity& directIdentity() {
  static const QUICDirectTLSIdentity identity = [] {
    auto made = makeDirectTLSIdentity(platform::SystemClocks::instance());
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().description());
    return made.value_or(QUICDirectTLSIdentity{});
  }();
  return identity;
}

inline platform::quic::QuicServerConfiguration directServerConfig() {
  platform::quic::QuicServerConfiguration config;
  config.alpn = kDirectAlpn;
  config.identity = directIdentity().identity;
  return config;
}

inline platform::quic::QuicClientConfiguration directClientConfig(std::string alpn = kDirectAlpn) {
  platform::quic::QuicClientConfiguration config;
  config.alpn = std::move(alpn);
  config.trust = platform::quic::QuicTrust::pinnedLeaf(*pinnedFingerprint(directIdentity().fingerprint));
  return config;
}

inline QUICDirectTransport::Options manualOptions(std::shared_ptr<platform::ManualExecutor> loop) {
  QUICDirectTransport::Options options;
  options.networkQueue = std::move(loop);
  options.environment = Environment{};
  options.interfaces = std::make_shared<platform::ListedInterfaceAddressSource>(
      std::vector<platform::InterfaceAddress>{});
  return options;
}

struct ConnectedClient {
  std::shared_ptr<platform::ManualExecutor> loop = std::make_shared<platform::ManualExecutor>();
  std::shared_ptr<QUICDirectTransport> transport;
  std::unique_ptr<platform::quic::QuicMemoryPair> pair;
  std::shared_ptr<platform::quic::QuicConnection> host;
  std::vector<std::shared_ptr<platform::quic::QuicStream>> clientStreams;  // as the host opened them
  std::shared_ptr<QUICPathTiming> timing;  // handed to the path when it connects

  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<QUICDirectState> states;
  std::vector<QELTransportFailure> failures;

  explicit ConnectedClient(bool remoteDesktopMode = false) {
    transport = QUICDirectTransport::make(QUICDirectRole::client, remoteDesktopMode, manualOptions(loop));
    transport->onFrameReceived = [this](const QUICReceivedFrame& frame) { frames.push_back(frame.packet); };
    transport->onStateChange = [this](QUICDirectState state) { states.push_back(state); };
    transport->onFailure = [this](const QELTransportFailure& failure) { failures.push_back(failure); };
    pair = platform::quic::QuicMemoryPair::create(
               *loop, directClientConfig(), directServerConfig(),
               [this](std::shared_ptr<platform::quic::QuicConnection> accepted) { host = accepted; })
               .value();
    pair->client()->setNewStreamHandler([this](std::shared_ptr<platform::quic::QuicStream> stream) {
      clientStreams.push_back(stream);
      // The first stream the host opens is the primary stream.
      if (clientStreams.size() == 1) {
        transport->becomeConnected(pair->client(), stream, timing, transport->lifecycleGeneration());
      }
    });
    loop->driveUntil([&] {
      return pair->client()->state() != platform::quic::QuicConnectionState::preparing && host &&
             host->state() != platform::quic::QuicConnectionState::preparing;
    });
    EXPECT_EQ(pair->client()->state(), platform::quic::QuicConnectionState::ready);
  }

  ~ConnectedClient() {
    transport->onStateChange = nullptr;
    transport->onFailure = nullptr;
    transport->onFrameReceived = nullptr;
    pair.reset();
    host.reset();
    clientStreams.clear();
    transport.reset();
  }

  // A stream from the host; the first becomes the primary stream once its
  // first bytes arrive.
  std::shared_ptr<platform::quic::QuicStream> openHostStream() { return host->openStream(true).value(); }

  void send(const std::shared_ptr<platform::quic::QuicStream>& stream, const std::vector<std::uint8_t>& bytes,
            bool fin = false) {
    stream->send(bytes, fin, [](std::expected<void, platform::quic::QuicError>) {});
    loop->advance(std::chrono::milliseconds(200));
  }
};

inline std::vector<std::uint8_t> record(std::uint32_t length, std::uint8_t type = 0x02) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                  static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  for (std::uint32_t i = 0; i < length; ++i) bytes.push_back(static_cast<std::uint8_t>(i == 0 ? type : i * 7));
  return bytes;
}

inline std::vector<std::uint8_t> joined(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace qel::transport::test
