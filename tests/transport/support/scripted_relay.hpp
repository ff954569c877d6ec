// A relay for the tests of both relay clients on virtual time: the server
// ends of in-memory QUIC pairs on a ManualExecutor, and a dialer for each
// client that hands it the client ends. It answers each auth request as
// scripted per protocol version and collects the records a client sends on
// every carrier (length-prefixed on the auth stream, one record per one-shot
// stream, the persistent stream after its sentinel), as the real relay does.
// Towards a subscriber it sends records on every carrier (the auth stream,
// the persistent stream, one-shot streams, datagrams) or raw bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/quic_awaitables.hpp"
#include "platform/quic/quic_memory_pair.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "support/relay_identity.hpp"
#include "transport/receivers/relay/quic_relay_receiver_dialer.hpp"
#include "transport/relay/quic_relay_dialer.hpp"

namespace qel::transport::testing {

using Bytes = std::vector<std::uint8_t>;
using platform::quic::QuicConnection;
using platform::quic::QuicError;
using platform::quic::QuicReceived;
using platform::quic::QuicStream;

// A record behind its 4-byte big-endian length, as the stream carriers frame it.
inline Bytes prefixed(const Bytes& record) {
  const auto n = static_cast<std::uint32_t>(record.size());
  Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

inline void ignore(std::expected<void, QuicError>) {}

struct SeenRequest {
  std::uint8_t version = 0;
  std::string token;
  std::string room;
};

// Who dials: the relay answers each by the ALPN it dialed with.
enum class RelayClientRole { publisher, subscriber };

class ScriptedRelay {
 public:
  // One connection, in the order they were accepted.
  struct Session {
    RelayClientRole role = RelayClientRole::publisher;
    std::shared_ptr<QuicConnection> connection;
    std::shared_ptr<QuicStream> auth;
    std::shared_ptr<QuicStream> persistent;  // the relay's own, towards a subscriber
    std::uint8_t version = 0;                // 0 until the auth request was read
    std::string token;
    std::string room;
    bool accepted = false;
  };

  // The reply per version: a byte, or none (silent). Missing: 0x01.
  std::map<std::uint8_t, std::optional<std::uint8_t>> replies;
  // Server settings (stream credit for one-shot streams, among others);
  // the relay's idle timeout is its clients'.
  platform::quic::QuicTransportSettings transport = [] {
    platform::quic::QuicTransportSettings settings;
    settings.idleTimeout = std::chrono::seconds(120);
    settings.maxStreamsUni = 1000;
    return settings;
  }();

  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<SeenRequest> requests;  // every auth request, in arrival order
  std::vector<Bytes> records;         // every record from a client, every connection, in arrival order

  std::shared_ptr<Session> last() const { return sessions.empty() ? nullptr : sessions.back(); }

  // Records of one type byte.
  std::vector<Bytes> recordsOfType(std::uint8_t type) const {
    std::vector<Bytes> found;
    for (const auto& record : records) {
      if (!record.empty() && record[0] == type) found.push_back(record);
    }
    return found;
  }

  // A new in-memory pair on `loop` whose server end this relay accepts; the
  // client end dials with `settings` under the role's ALPN.
  std::expected<std::unique_ptr<platform::quic::QuicMemoryPair>, QuicError> pair(
      platform::ManualExecutor& loop, RelayClientRole role, platform::quic::QuicTransportSettings settings,
      platform::quic::QuicLinkParameters link, bool blackhole) {
    const std::string alpn(role == RelayClientRole::subscriber ? kRelaySubscriberAlpn : "qel-relay");
    platform::quic::QuicClientConfiguration client;
    client.alpn = alpn;
    client.serverName = "localhost";
    client.trust = platform::quic::QuicTrust::anchors(qel::testing::relayIdentity().certificatePem);
    client.transport = settings;
    platform::quic::QuicServerConfiguration server;
    server.alpn = alpn;
    server.identity = qel::testing::relayIdentity();
    server.transport = transport;
    auto pair = platform::quic::QuicMemoryPair::create(
        loop, client, server,
        [this, role](std::shared_ptr<QuicConnection> accepted) { accept(std::move(accepted), role); }, link, link);
    if (pair && blackhole) (*pair)->toServer().setBlackhole(true);
    return pair;
  }

  // --- sending to the last session (a subscriber) ----------------------------------

  void sendV1(const Bytes& record) { sendRaw(prefixed(record)); }
  void sendRaw(const Bytes& bytes, bool fin = false) { last()->auth->send(bytes, fin, ignore); }
  void sendPersistent(const Bytes& record) { sendPersistentRaw(prefixed(record)); }
  void sendPersistentRaw(const Bytes& bytes, bool fin = false) {
    auto session = last();
    if (!session->persistent) {
      session->persistent = session->connection->openStream(false).value();
      session->persistent->send(Bytes{0xFE}, false, ignore);
    }
    session->persistent->send(bytes, fin, ignore);
  }
  // A one-shot stream: `bytes`, and its end when `fin`. Null when no stream
  // credit is left.
  std::shared_ptr<QuicStream> sendOneShot(const Bytes& bytes, bool fin = true) {
    auto stream = last()->connection->openStream(false);
    if (!stream) return nullptr;
    (*stream)->send(bytes, fin, ignore);
    return *stream;
  }
  bool sendDatagram(const Bytes& record) { return last()->connection->sendDatagram(record).has_value(); }

  void closeAll(std::string_view reason = "relay closing") {
    for (auto& session : sessions) {
      if (session->connection) session->connection->close(0, reason);
    }
  }

 private:
  struct Reader {
    enum class Kind { auth, detect, prefixed, oneShot };
    explicit Reader(Kind k) : kind(k) {}
    Kind kind;
    Bytes buffer;
  };

  void accept(std::shared_ptr<QuicConnection> connection, RelayClientRole role) {
    auto session = std::make_shared<Session>();
    session->role = role;
    session->connection = connection;
    sessions.push_back(session);
    connection->setNewStreamHandler([this, weak = std::weak_ptr(session)](std::shared_ptr<QuicStream> stream) {
      const auto session = weak.lock();
      if (!session || !stream->isBidirectional()) return;
      if (!session->auth) {
        session->auth = stream;
        read(stream, std::make_shared<Reader>(Reader::Kind::auth), session);
        return;
      }
      // Like the relay: its own side of a publisher's stream ends at once.
      stream->send({}, true, ignore);
      read(stream, std::make_shared<Reader>(Reader::Kind::detect), session);
    });
  }

  void read(const std::shared_ptr<QuicStream>& stream, std::shared_ptr<Reader> reader,
            const std::shared_ptr<Session>& session) {
    // Weak: a receive still pending at the end must not keep its stream or
    // its session.
    stream->receive(1, 1 << 20,
                    [this, weak = std::weak_ptr(stream), reader,
                     session = std::weak_ptr(session)](std::expected<QuicReceived, QuicError> received) {
                      const auto stream = weak.lock();
                      const auto owner = session.lock();
                      if (!received || !stream || !owner) return;
                      reader->buffer.insert(reader->buffer.end(), received->bytes.begin(), received->bytes.end());
                      take(*owner, *reader);
                      if (received->fin) {
                        if (reader->kind == Reader::Kind::oneShot && !reader->buffer.empty()) {
                          records.push_back(reader->buffer);
                        }
                        return;
                      }
                      read(stream, reader, owner);
                    });
  }

  void take(Session& session, Reader& reader) {
    Bytes& b = reader.buffer;
    if (reader.kind == Reader::Kind::auth) {
      if (b.size() < 3) return;
      const std::size_t token = (std::size_t{b[1]} << 8) | b[2];
      if (b.size() < 5 + token) return;
      const std::size_t room = (std::size_t{b[3 + token]} << 8) | b[4 + token];
      if (b.size() < 5 + token + room) return;
      session.version = b[0];
      session.token.assign(b.begin() + 3, b.begin() + 3 + static_cast<std::ptrdiff_t>(token));
      session.room.assign(b.begin() + 5 + static_cast<std::ptrdiff_t>(token),
                          b.begin() + 5 + static_cast<std::ptrdiff_t>(token + room));
      requests.push_back({session.version, session.token, session.room});
      b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(5 + token + room));
      const auto scripted = replies.find(session.version);
      const auto reply = scripted == replies.end() ? std::optional<std::uint8_t>(1) : scripted->second;
      session.accepted = reply == std::optional<std::uint8_t>(1);
      // Like the relay: the stream stays open after acceptance while records
      // follow on it (a subscriber's records and reverse records, a
      // version-1 publisher's records); otherwise the relay's side ends
      // with its reply, and what the client sent behind the request is not
      // read as records.
      const bool recordsFollow =
          session.accepted && (session.role == RelayClientRole::subscriber || session.version == 1);
      if (reply) session.auth->send(Bytes{*reply}, !recordsFollow, ignore);
      if (!recordsFollow) b.clear();
      reader.kind = Reader::Kind::prefixed;
    }
    if (reader.kind == Reader::Kind::detect) {
      if (b.empty()) return;
      if (b[0] != 0xFE) {
        reader.kind = Reader::Kind::oneShot;
        return;
      }
      b.erase(b.begin());
      reader.kind = Reader::Kind::prefixed;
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
};

// Dials the scripted relay for the publisher transport through in-memory
// pairs on the test's loop.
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
    auto pair = relay_.pair(loop_, RelayClientRole::publisher, settings, link, blackhole);
    if (!pair) co_return std::unexpected(pair.error().description());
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

// Dials the scripted relay for the relay receiver through in-memory pairs on
// the test's loop.
class MemorySubscriberDialer final : public QUICRelayReceiverDialer {
 public:
  MemorySubscriberDialer(platform::ManualExecutor& loop, ScriptedRelay& relay) : loop_(loop), relay_(relay) {}

  // The relay hears nothing: handshakes run into their timeout.
  bool blackhole = false;
  platform::quic::QuicLinkParameters link{std::chrono::milliseconds(5)};
  std::vector<std::pair<std::string, std::uint16_t>> dials;
  std::vector<platform::quic::QuicTransportSettings> settingsSeen;

  std::shared_ptr<QUICRelayReceiverDial> dial(std::string host, std::uint16_t port,
                                              platform::quic::QuicTransportSettings settings,
                                              Completion completion) override {
    dials.emplace_back(host, port);
    settingsSeen.push_back(settings);
    auto dial = std::make_shared<Dial>();
    dial->pair = std::move(relay_.pair(loop_, RelayClientRole::subscriber, settings, link, blackhole).value());
    dial->completion = std::move(completion);
    dial->pair->client()->setStateHandler(
        [weak = std::weak_ptr(dial)](platform::quic::QuicConnectionState state, const std::optional<QuicError>& error) {
          const auto dial = weak.lock();
          if (!dial || !dial->completion) return;
          auto completion = std::exchange(dial->completion, nullptr);
          if (state == platform::quic::QuicConnectionState::ready) {
            dial->pair->client()->setStateHandler(nullptr);
            completion(dial->pair->client());
          } else {
            completion(std::unexpected(error.value_or(QuicError::make(platform::quic::QuicErrorKind::cancelled, "x"))));
          }
        });
    held_.push_back(dial);
    return dial;
  }

 private:
  struct Dial final : QUICRelayReceiverDial {
    std::unique_ptr<platform::quic::QuicMemoryPair> pair;
    Completion completion;
    void cancel() override {
      completion = nullptr;
      pair->client()->cancel();
    }
  };

  platform::ManualExecutor& loop_;
  ScriptedRelay& relay_;
  std::vector<std::shared_ptr<Dial>> held_;  // the pairs outlive their connections' last events
};

}  // namespace qel::transport::testing
