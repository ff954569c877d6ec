// A relay for the publisher transport's tests on virtual time: the server
// ends of in-memory QUIC pairs on a ManualExecutor. It answers each auth
// request as scripted per protocol version, then records what arrives on
// every carrier (length-prefixed on the version-1 stream, one record per
// one-shot stream, the persistent stream after its sentinel), as the real
// relay does. A dialer hands the transport the client ends.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/quic_awaitables.hpp"
#include "platform/quic/quic_memory_pair.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "support/relay_identity.hpp"
#include "transport/relay/quic_relay_dialer.hpp"

namespace qel::transport::testing {

using Bytes = std::vector<std::uint8_t>;
using platform::quic::QuicConnection;
using platform::quic::QuicError;
using platform::quic::QuicReceived;
using platform::quic::QuicStream;

struct SeenRequest {
  std::uint8_t version = 0;
  std::string token;
  std::string room;
};

class ScriptedRelay {
 public:
  // The reply per version: a byte, or none (silent). Missing: 0x01.
  std::map<std::uint8_t, std::optional<std::uint8_t>> replies;
  // Server settings (stream credit for one-shot streams, among others);
  // the relay's idle timeout is the publisher's.
  platform::quic::QuicTransportSettings transport = [] {
    platform::quic::QuicTransportSettings settings;
    settings.idleTimeout = std::chrono::seconds(120);
    return settings;
  }();

  std::vector<SeenRequest> requests;
  std::vector<Bytes> records;  // every record, every connection, in arrival order
  std::vector<std::shared_ptr<QuicConnection>> connections;
  std::vector<std::shared_ptr<QuicStream>> authStreams;

  void accept(const std::shared_ptr<QuicConnection>& connection) {
    connections.push_back(connection);
    connection->setNewStreamHandler([this, weak = std::weak_ptr(connection)](std::shared_ptr<QuicStream> stream) {
      if (!stream->isBidirectional()) return;
      auto& state = states_[weak.lock().get()];
      if (!state.auth) {
        state.auth = stream;
        authStreams.push_back(stream);
        read(stream, std::make_shared<Reader>(Reader::Kind::auth), weak);
        return;
      }
      // Like the relay: its own side of a publisher's stream ends at once.
      stream->send({}, true, [](std::expected<void, QuicError>) {});
      read(stream, std::make_shared<Reader>(Reader::Kind::detect), weak);
    });
  }

  // Records of one type byte.
  std::vector<Bytes> recordsOfType(std::uint8_t type) const {
    std::vector<Bytes> found;
    for (const auto& record : records) {
      if (!record.empty() && record[0] == type) found.push_back(record);
    }
    return found;
  }

  void closeAll(std::string_view reason = "relay closing") {
    for (auto& connection : connections) connection->close(0, reason);
  }

 private:
  struct Reader {
    enum class Kind { auth, detect, prefixed, oneShot };
    explicit Reader(Kind k) : kind(k) {}
    Kind kind;
    Bytes buffer;
    std::uint8_t version = 0;
  };
  struct ConnectionState {
    std::shared_ptr<QuicStream> auth;
  };

  void read(const std::shared_ptr<QuicStream>& stream, std::shared_ptr<Reader> reader,
            std::weak_ptr<QuicConnection> connection) {
    // Weak: a receive still pending at the end must not keep its stream.
    stream->receive(
        1, 1 << 20,
        [this, weak = std::weak_ptr(stream), reader, connection](std::expected<QuicReceived, QuicError> received) {
          const auto stream = weak.lock();
          if (!received || !stream) return;
          reader->buffer.insert(reader->buffer.end(), received->bytes.begin(), received->bytes.end());
          take(*stream, *reader);
          if (received->fin) {
            if (reader->kind == Reader::Kind::oneShot && !reader->buffer.empty()) records.push_back(reader->buffer);
            return;
          }
          read(stream, reader, connection);
        });
  }

  void take(QuicStream& stream, Reader& reader) {
    Bytes& b = reader.buffer;
    if (reader.kind == Reader::Kind::auth) {
      if (b.size() < 3) return;
      const std::size_t token = (std::size_t{b[1]} << 8) | b[2];
      if (b.size() < 5 + token) return;
      const std::size_t room = (std::size_t{b[3 + token]} << 8) | b[4 + token];
      if (b.size() < 5 + token + room) return;
      SeenRequest request{b[0], std::string(b.begin() + 3, b.begin() + 3 + static_cast<std::ptrdiff_t>(token)),
                          std::string(b.begin() + 5 + static_cast<std::ptrdiff_t>(token),
                                      b.begin() + 5 + static_cast<std::ptrdiff_t>(token + room))};
      requests.push_back(request);
      reader.version = request.version;
      b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(5 + token + room));
      const auto scripted = replies.find(request.version);
      const std::optional<std::uint8_t> reply =
          scripted == replies.end() ? std::optional<std::uint8_t>(1) : scripted->second;
      if (reply) stream.send(Bytes{*reply}, request.version != 1 || *reply != 1, [](std::expected<void, QuicError>) {});
      // A version-1 publisher's records follow on the same stream.
      reader.kind = Reader::Kind::prefixed;
      if (request.version != 1 || reply != std::optional<std::uint8_t>(1)) b.clear();
    }
    if (reader.kind == Reader::Kind::detect) {
      if (b.empty()) return;
      if (b[0] == 0xFE) {
        b.erase(b.begin());
        reader.kind = Reader::Kind::prefixed;
      } else {
        reader.kind = Reader::Kind::oneShot;
        return;
      }
    }
    if (reader.kind == Reader::Kind::prefixed) {
      while (b.size() >= 4) {
        const std::size_t length =
            (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
        if (b.size() < 4 + length) return;
        records.emplace_back(b.begin() + 4, b.begin() + 4 + static_cast<std::ptrdiff_t>(length));
        b.erase(b.begin(), b.begin() + 4 + static_cast<std::ptrdiff_t>(length));
      }
    }
  }

  std::map<const QuicConnection*, ConnectionState> states_;
};

// Dials the scripted relay through in-memory pairs on the test's loop.
class MemoryRelayDialer final : public QUICRelayDialer {
 public:
  MemoryRelayDialer(platform::ManualExecutor& loop, ScriptedRelay& relay) : loop_(loop), relay_(relay) {}

  // Dials that fail at once with this text.
  std::optional<std::string> refuse;
  // The relay hears nothing: handshakes run into their timeout.
  bool blackhole = false;
  platform::quic::QuicLinkParameters link{std::chrono::milliseconds(5)};
  std::size_t dials = 0;
  std::vector<platform::quic::QuicTransportSettings> settingsSeen;
  std::vector<std::unique_ptr<platform::quic::QuicMemoryPair>> pairs;

  asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, std::string>> dial(
      std::string host, std::uint16_t port, platform::quic::QuicTransportSettings settings) override {
    ++dials;
    lastHost = host;
    lastPort = port;
    settingsSeen.push_back(settings);
    if (refuse) co_return std::unexpected(*refuse);
    platform::quic::QuicClientConfiguration client;
    client.alpn = "qel-relay";
    client.serverName = "localhost";
    client.trust = platform::quic::QuicTrust::anchors(qel::testing::relayIdentity().certificatePem);
    client.transport = settings;
    platform::quic::QuicServerConfiguration server;
    server.alpn = "qel-relay";
    server.identity = qel::testing::relayIdentity();
    server.transport = relay_.transport;
    auto pair = platform::quic::QuicMemoryPair::create(
        loop_, client, server, [this](std::shared_ptr<QuicConnection> accepted) { relay_.accept(accepted); }, link,
        link);
    if (!pair) co_return std::unexpected(pair.error().description());
    if (blackhole) (*pair)->toServer().setBlackhole(true);
    auto connection = (*pair)->client();
    pairs.push_back(std::move(*pair));
    auto ready = co_await native::waitReady(connection);
    if (!ready) co_return std::unexpected(ready.error().description());
    co_return connection;
  }

  void close() override {}

  std::string lastHost;
  std::uint16_t lastPort = 0;

 private:
  platform::ManualExecutor& loop_;
  ScriptedRelay& relay_;
};

}  // namespace qel::transport::testing
