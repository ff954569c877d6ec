// A relay for the relay receiver's tests on virtual time: the server ends
// of in-memory QUIC pairs on a ManualExecutor. It answers each subscriber
// auth request as scripted per protocol version, lets the test send records
// on every carrier (the v1 stream, the v2 persistent stream, one-shot
// streams, datagrams) or raw bytes, and collects the reverse records that
// arrive length-prefixed on the auth stream.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/quic/quic_memory_pair.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/runtime/manual_executor.hpp"
#include "support/relay_identity.hpp"
#include "transport/receivers/relay/quic_relay_receiver_dialer.hpp"

namespace qel::transport::receivertest {

using Bytes = std::vector<std::uint8_t>;
using platform::quic::QuicConnection;
using platform::quic::QuicError;
using platform::quic::QuicReceived;
using platform::quic::QuicStream;

// Puts a four byte big-endian length before the record, the form take() reads back. A record of
// 300 bytes starts with 00 00 01 2C, and an empty one becomes four zero bytes.
inline Bytes prefixed(const Bytes& record) {
  const auto n = static_cast<std::uint32_t>(record.size());
  Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

// The completion handed to sends whose outcome the test doesn't look at. Failures are dropped
// here, so a test has to notice them by what fails to arrive.
inline void ignore(std::expected<void, QuicError>) {}

// Each accepted connection gets a Session. Its first incoming stream becomes the auth stream,
// read() collects that stream's bytes and take() cuts them into the request and the reverse
// records. The handlers capture this as a plain pointer, so the relay must outlive the
// connections' events.
class ScriptedSubscriberRelay {
 public:
  struct Session {
    std::shared_ptr<QuicConnection> connection;
    std::shared_ptr<QuicStream> auth;
    std::shared_ptr<QuicStream> persistent;
    // Zero until take() has the complete auth request. That is how it tells the request from the
    // records behind it.
    std::uint8_t version = 0;
    std::string token;
    std::string room;
    bool accepted = false;
    // Bytes received but not yet parsed. A receive may end in the middle of the request or of a
    // record, so the rest waits here for the next one.
    Bytes buffer;
  };

  // The reply per version: a byte, or none (silent). Missing: 0x01.
  std::map<std::uint8_t, std::optional<std::uint8_t>> replies;
  // Copied into the server configuration at each dial, so a change affects later dials only. QUIC
  // uses the smaller idle timeout of the two ends, so the client's setting can still end a
  // connection before these 120 seconds.
  platform::quic::QuicTransportSettings transport = [] {
    platform::quic::QuicTransportSettings settings;
    settings.idleTimeout = std::chrono::seconds(120);
    settings.maxStreamsUni = 1000;
    return settings;
  }();

  // Sessions are added on accept and not removed when they close, so after a reconnect last() is
  // the newest connection and the older ones remain for inspection.
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<Bytes> reverse;  // reverse records, every session, in arrival order

  std::shared_ptr<Session> last() const { return sessions.empty() ? nullptr : sessions.back(); }

  void accept(const std::shared_ptr<QuicConnection>& connection) {
    auto session = std::make_shared<Session>();
    session->connection = connection;
    sessions.push_back(session);
    // The handler holds the session weakly because the session owns the connection and the
    // connection holds the handler; a strong capture would keep all three alive in a cycle.
    // Streams after the first are ignored.
    connection->setNewStreamHandler([this, weak = std::weak_ptr(session)](std::shared_ptr<QuicStream> stream) {
      const auto session = weak.lock();
      if (!session || session->auth) return;
      session->auth = stream;
      read(session);
    });
  }

  // --- sending to the last session ---------------------------------------------------

  void sendV1(const Bytes& record) { sendRaw(prefixed(record)); }
  // Needs a session whose auth stream has already arrived, since neither pointer is checked. The
  // bytes go out without a length prefix, which lets a test send broken or split records.
  void sendRaw(const Bytes& bytes, bool fin = false) { last()->auth->send(bytes, fin, ignore); }
  void sendPersistent(const Bytes& record) { sendPersistentRaw(prefixed(record)); }
  void sendPersistentRaw(const Bytes& bytes, bool fin = false) {
    auto session = last();
    // The stream is opened on first use and kept for the session. Its first byte 0xFE is sent
    // once, ahead of the records, and also when the first call is the raw one. A reconnect brings
    // a new session and so a new stream with its own 0xFE.
    if (!session->persistent) {
      session->persistent = session->connection->openStream(false).value();
      session->persistent->send(Bytes{0xFE}, false, ignore);
    }
    session->persistent->send(bytes, fin, ignore);
  }
  // A one-shot stream: `bytes`, and its end when `fin`. Null when no stream
  // credit is left.
  std::shared_ptr<QuicStream> sendOneShot(const Bytes& bytes, bool fin = true) {
    // Nothing is added to the bytes here, neither a leading byte nor a length prefix, so the test
    // composes the stream's whole content.
    auto stream = last()->connection->openStream(false);
    if (!stream) return nullptr;
    (*stream)->send(bytes, fin, ignore);
    return *stream;
  }
  bool sendDatagram(const Bytes& record) { return last()->connection->sendDatagram(record).has_value(); }
  void closeAll() {
    for (auto& session : sessions) {
      if (session->connection) session->connection->close(0, "relay closing");
    }
  }

 private:
  // One receive is outstanding at a time: the next is issued only after take() has dealt with the
  // bytes of this one. An error ends the loop.
  void read(const std::shared_ptr<Session>& session) {
    session->auth->receive(1, 1 << 16,
                           [this, weak = std::weak_ptr(session)](std::expected<QuicReceived, QuicError> got) {
                             const auto session = weak.lock();
                             if (!session || !got) return;
                             session->buffer.insert(session->buffer.end(), got->bytes.begin(), got->bytes.end());
                             take(*session);
                             // Checked after parsing, so bytes that arrive together with the end
                             // of the stream still count.
                             if (!got->fin) read(session);
                           });
  }

  // The request is a version byte, a two byte token length, the token, a two byte room length and
  // the room. With a token of 3 bytes and a room of 2, the room's length is at offsets 6 and 7,
  // the room starts at 8 and the request takes 10 bytes. Until all of it is there nothing is
  // consumed, and the next call starts again from the front.
  void take(Session& session) {
    Bytes& b = session.buffer;
    if (!session.version) {
      if (b.size() < 3) return;
      const std::size_t token = (std::size_t{b[1]} << 8) | b[2];
      // The room's length lies directly behind the token, so both its bytes must be present before
      // they are read.
      if (b.size() < 5 + token) return;
      const std::size_t room = (std::size_t{b[3 + token]} << 8) | b[4 + token];
      if (b.size() < 5 + token + room) return;
      session.version = b[0];
      session.token.assign(b.begin() + 3, b.begin() + 3 + static_cast<std::ptrdiff_t>(token));
      session.room.assign(b.begin() + 5 + static_cast<std::ptrdiff_t>(token),
                          b.begin() + 5 + static_cast<std::ptrdiff_t>(token + room));
      b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(5 + token + room));
      const auto scripted = replies.find(session.version);
      // A version without an entry is accepted with 1, while an entry holding no value means
      // silence. The two must stay apart, so the lookup uses find() rather than operator[], which
      // would insert a silent entry.
      const auto reply = scripted == replies.end() ? std::optional<std::uint8_t>(1) : scripted->second;
      if (!reply) return;
      session.accepted = *reply == 1;
      // Like the relay: the stream stays open after acceptance for records
      // and reverse records.
      session.auth->send(Bytes{*reply}, !session.accepted, ignore);
    }
    // One receive can bring several records, so the loop runs until less than a whole record is
    // left.
    while (b.size() >= 4) {
      const std::size_t length =
          (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
      if (b.size() < 4 + length) return;
      reverse.emplace_back(b.begin() + 4, b.begin() + 4 + static_cast<std::ptrdiff_t>(length));
      b.erase(b.begin(), b.begin() + 4 + static_cast<std::ptrdiff_t>(length));
    }
  }
};

// Dials the scripted relay through in-memory pairs on the test's loop.
class MemorySubscriberDialer final : public QUICRelayReceiverDialer {
 public:
  // Both references are kept, so the loop and the relay must outlive the dialer.
  MemorySubscriberDialer(platform::ManualExecutor& loop, ScriptedSubscriberRelay& relay) : loop_(loop), relay_(relay) {}

  // The relay hears nothing: handshakes run into their timeout.
  bool blackhole = false;
  platform::quic::QuicLinkParameters link{std::chrono::milliseconds(5)};
  // Recorded on entry to dial(), so attempts that later fail or are cancelled count too.
  std::vector<std::pair<std::string, std::uint16_t>> dials;
  std::vector<platform::quic::QuicTransportSettings> settingsSeen;

  std::shared_ptr<QUICRelayReceiverDial> dial(std::string host, std::uint16_t port,
                                              platform::quic::QuicTransportSettings settings,
                                              Completion completion) override {
    dials.emplace_back(host, port);
    settingsSeen.push_back(settings);
    platform::quic::QuicClientConfiguration client;
    client.alpn = std::string(kRelaySubscriberAlpn);
    client.serverName = "localhost";
    // The client trusts the same test certificate that the server presents below.
    client.trust = platform::quic::QuicTrust::anchors(qel::testing::relayIdentity().certificatePem);
    client.transport = settings;
    platform::quic::QuicServerConfiguration server;
    server.alpn = std::string(kRelaySubscriberAlpn);
    server.identity = qel::testing::relayIdentity();
    server.transport = relay_.transport;
    auto dial = std::make_shared<Dial>();
    auto pair = platform::quic::QuicMemoryPair::create(
        loop_, client, server, [this](std::shared_ptr<QuicConnection> accepted) { relay_.accept(accepted); }, link,
        link);
    dial->pair = std::move(*pair);
    // Only the direction towards the server is cut. The flag is read here, so changing it later
    // leaves existing dials as they are.
    if (blackhole) dial->pair->toServer().setBlackhole(true);
    dial->completion = std::move(completion);
    // The dial owns the pair and the pair owns the client, so a strong capture in the client's
    // handler would be a cycle.
    dial->pair->client()->setStateHandler(
        [weak = std::weak_ptr(dial)](platform::quic::QuicConnectionState state, const std::optional<QuicError>& error) {
          const auto dial = weak.lock();
          if (!dial || !dial->completion) return;
          // The completion is taken out before it is called, so it runs at most once and later
          // states return at the check above.
          auto completion = std::exchange(dial->completion, nullptr);
          if (state == platform::quic::QuicConnectionState::ready) {
            // Must come before the completion: its receiver may install a handler of its own on
            // the client, which clearing afterwards would remove.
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
      // Dropped before the client is cancelled, so a state change caused by the cancellation finds
      // no completion and the caller hears nothing.
      completion = nullptr;
      pair->client()->cancel();
    }
  };

  platform::ManualExecutor& loop_;
  ScriptedSubscriberRelay& relay_;
  std::vector<std::shared_ptr<Dial>> held_;  // the pairs outlive their connections' last events
};

}  // namespace qel::transport::receivertest
