// One QUIC connection's protocol state, without I/O: it takes datagrams and
// the current time and gives back datagrams and the next deadline, the way
// ngtcp2 itself works. Sockets, the timer and threads belong to its owner
// (the UDP endpoint, or the simulated network in tests).
//
// The owner's loop, for every event:
//   receive(datagram, now) or handleExpiry(now) or an application call, then
//   write(now, out) -- the one write path -- then send `out` and re-arm the
//   single timer at expiry().
// Events for the application (handshake done, stream opened, data readable,
// resets, datagrams, close) queue up and are taken with takeEvents().
//
// Errors: once the connection has failed or closed, error() says why and
// every stream and datagram call fails with that error.
//
// Closing: once this side's CONNECTION_CLOSE is out, the ngtcp2 and TLS
// state are let go at once; only the close packet is kept (closingRecord())
// to answer late packets, for min(3 x PTO, kMaxClosingPeriod). Stream bytes
// already received stay readable. A peer's close or a timeout lets the
// protocol state go as well, with no closing period.
//
// Connection IDs: the engine records every ID it issues and every ID the
// peer retires (takeConnectionIdChanges()), so that its owner routes by a
// direct lookup instead of asking every connection about a stranger's ID.
//
// Internal to the QUIC layer (it brings in ngtcp2): the layer's own .cpp
// files and the tests that drive an engine directly include it.
//
// Thread note: not thread-safe; one owner thread (or strand) at a time.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/clocks.hpp"
#include "platform/quic/quic_address.hpp"
#include "platform/quic/quic_closing_record.hpp"
#include "platform/quic/quic_configuration.hpp"
#include "platform/quic/quic_connection_id.hpp"
#include "platform/quic/quic_connection_stats.hpp"
#include "platform/quic/quic_datagram.hpp"
#include "platform/quic/quic_error.hpp"
#include "platform/quic/quic_stateless_reset_secret.hpp"
#include "platform/quic/quic_stream_buffers.hpp"

namespace qel::platform::quic {

class QuicTlsSession;

enum class QuicEngineEventKind : std::uint8_t {
  connected,           // handshake complete (and ALPN agreed)
  streamOpened,        // the peer opened streamId
  streamReadable,      // new data or FIN on streamId
  streamReset,         // the peer reset streamId with code
  stopSending,         // the peer asked us to stop sending on streamId (ngtcp2 0.12 does not say with what code)
  streamClosed,        // streamId is closed in both directions
  streamCreditRaised,  // more local streams may be opened
  datagramReceived,    // takeDatagram() has one
  closed,              // the connection is over; error() says why
};

struct QuicEngineEvent {
  QuicEngineEventKind kind = QuicEngineEventKind::connected;
  std::int64_t streamId = -1;
  std::uint64_t code = 0;
  friend bool operator==(const QuicEngineEvent&, const QuicEngineEvent&) = default;
};

enum class QuicEngineState : std::uint8_t { handshaking, connected, closing, closed };

class QuicConnectionEngine {
 public:
  // A client connection; its first flight comes from the next write().
  // `resetSecret` makes the reset tokens of the IDs it issues (its
  // endpoint's, which answers for them once the connection is gone).
  // Errors: invalidArgument, tlsSetupFailed, protocolError.
  static std::expected<std::unique_ptr<QuicConnectionEngine>, QuicError> connect(
      const QuicClientConfiguration& config, const QuicPath& path, QuicTime now,
      const QuicStatelessResetSecret& resetSecret = QuicStatelessResetSecret::random());

  // A server connection for a client's first Initial datagram (which it
  // then processes). Errors: invalidArgument (not an acceptable Initial),
  // tlsSetupFailed, protocolError.
  static std::expected<std::unique_ptr<QuicConnectionEngine>, QuicError> accept(
      const QuicServerConfiguration& config, const QuicPath& path, std::span<const std::uint8_t> datagram, QuicTime now,
      const QuicStatelessResetSecret& resetSecret = QuicStatelessResetSecret::random());

  ~QuicConnectionEngine();
  QuicConnectionEngine(const QuicConnectionEngine&) = delete;
  QuicConnectionEngine& operator=(const QuicConnectionEngine&) = delete;

  // --- driving ---------------------------------------------------------
  void receive(std::span<const std::uint8_t> datagram, const QuicPath& path, QuicTime now);
  void handleExpiry(QuicTime now);
  // The one write path: everything that is due goes into `out`. With
  // `remotes`, each datagram's destination is appended there too: ngtcp2
  // writes each packet for a path of its own (a peer's new address under
  // validation, the old one meanwhile), so the owner sends each where it
  // belongs.
  void write(QuicTime now, std::vector<QuicDatagram>& out, std::vector<QuicAddress>* remotes = nullptr);
  // When handleExpiry() wants to run next; nullopt once closed.
  std::optional<QuicTime> expiry() const;

  std::vector<QuicEngineEvent> takeEvents();

  // --- state -----------------------------------------------------------
  QuicEngineState state() const { return state_; }
  bool isServer() const { return server_; }
  const std::optional<QuicError>& error() const { return error_; }
  std::string negotiatedAlpn() const;
  QuicConnectionStats stats() const;
  // The path ngtcp2 uses now: it follows a peer's new address (NAT
  // rebinding) once ngtcp2 moves to it.
  const QuicPath& path() const { return path_; }
  // Connection IDs this side answers to now.
  std::vector<QuicConnectionId> sourceConnectionIds() const;
  // IDs issued and retired since the last call, in order; the first call
  // also reports the ID the connection started with.
  bool hasConnectionIdChanges() const { return !idChanges_.empty(); }
  std::vector<QuicConnectionIdChange> takeConnectionIdChanges();
  // The reset tokens of the peer's IDs this side took up or dropped since
  // the last call: a datagram ending in one may be the peer's stateless
  // reset for this connection, whatever ID it carries.
  bool hasResetTokenChanges() const { return !tokenChanges_.empty(); }
  std::vector<QuicResetTokenChange> takeResetTokenChanges();

  // --- admission (servers with provisional limits) ----------------------
  // The peer is trusted now: flow-control windows, stream limits and the
  // datagram budget go from the provisional values to the full ones. Later
  // calls, and calls on a connection without provisional limits, do nothing.
  void admit();
  bool admitted() const { return admitted_; }

  // --- migration (clients) ----------------------------------------------
  // This side now sends from `local` (its network changed): packets go out
  // under a fresh connection ID the peer issued, and the path is validated
  // as they flow. Errors: invalidArgument (not a client, handshake not yet
  // confirmed, no unused ID from the peer, the same address), the
  // connection's error.
  std::expected<void, QuicError> migrate(const QuicAddress& local, QuicTime now);

  // --- streams ---------------------------------------------------------
  // Errors: streamLimit (wait for streamCreditRaised), the connection's error.
  std::expected<std::int64_t, QuicError> openStream(bool bidirectional);
  // Queues bytes (and FIN) for the stream; write() sends them as credit allows.
  std::expected<void, QuicError> send(std::int64_t streamId, std::span<const std::uint8_t> bytes, bool fin);
  // Bytes of the stream handed to packets so far, and queued in all.
  std::uint64_t writtenBytes(std::int64_t streamId) const;
  std::uint64_t queuedBytes(std::int64_t streamId) const;
  // Takes up to into.size() bytes, returning flow-control credit for them.
  std::size_t read(std::int64_t streamId, std::span<std::uint8_t> into);
  std::size_t readableBytes(std::int64_t streamId) const;
  // True when every byte up to the peer's FIN has been read.
  bool finished(std::int64_t streamId) const;
  // The peer's FIN arrived (bytes before it may still be unread).
  bool finReceived(std::int64_t streamId) const;
  // Our FIN went into a packet.
  bool finWritten(std::int64_t streamId) const;
  // The peer's reset code, once one arrived.
  std::optional<std::uint64_t> resetCode(std::int64_t streamId) const;
  // True once the peer asked us to stop sending; noticed when data or FIN
  // is next written to the stream.
  bool sendingStopped(std::int64_t streamId) const;
  void resetStream(std::int64_t streamId, std::uint64_t code);
  void stopSending(std::int64_t streamId, std::uint64_t code);
  // The application is done with a stream: forget it once closed.
  void release(std::int64_t streamId);

  // --- datagrams -------------------------------------------------------
  // Errors: datagramsUnsupported, datagramTooLarge, the connection's error.
  std::expected<void, QuicError> sendDatagram(std::span<const std::uint8_t> bytes);
  std::optional<QuicDatagram> takeDatagram();
  // Datagrams queued by sendDatagram() and not yet written into a packet.
  std::size_t queuedDatagrams() const { return outgoingDatagrams_.size(); }

  // --- closing ---------------------------------------------------------
  // Application close; the next write() sends it. Later calls are ignored.
  void close(std::uint64_t code, std::string_view reason);

  // The longest closing period, however far a slow peer's PTO has grown.
  static constexpr Duration kMaxClosingPeriod = std::chrono::seconds(3);

  // A server's handshake ends once the client has been quiet for three
  // PTOs (RFC 9000 §10.1's least idle timeout, on the measured or the
  // initial RTT), but never sooner than a third of the handshake timeout:
  // the timeout says how slow a path is expected, and a client on a slow,
  // lossy path whose probes back off (1, 2, 4 PTOs apart) is still heard
  // within it, while one that sent an Initial and went away gives its
  // connection slot back in about 3 s of the default 10.
  static constexpr int kHandshakeQuietProbeTimeouts = 3;
  static constexpr int kHandshakeQuietShare = 3;  // of the handshake timeout
  // In the closing period: the close packet, its peer and the period's end.
  const QuicClosingRecord* closingRecord() const { return closing_ ? &*closing_ : nullptr; }
  // The owner answers late packets itself from now on (the endpoint's
  // closing table): the engine is closed. Nothing happens outside the
  // closing period.
  void handOverClosing();

 private:
  struct Stream {
    QuicSendBuffer sendBuffer;
    QuicReceiveBuffer receiveBuffer;
    bool finQueued = false;
    bool finWritten = false;
    bool finReceived = false;
    bool closed = false;
    bool released = false;
    bool blocked = false;  // flow-control blocked during the current write()
    std::optional<std::uint64_t> resetCode;
    bool locallyReset = false;
    bool sendingStopped = false;
  };

  friend struct QuicEngineCallbacks;

  QuicConnectionEngine(bool server, QuicTransportSettings settings, std::string alpn,
                       const QuicStatelessResetSecret& resetSecret, std::vector<std::string> additionalAlpns = {});
  static ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref);
  static ngtcp2_callbacks callbacks(bool server);
  ngtcp2_settings ngtcp2Settings(QuicTime now) const;
  ngtcp2_transport_params ngtcp2Params() const;
  void finishSetUp(QuicTime now);
  // The provisional limits in force for this connection (servers that have
  // them, until admitted).
  const QuicProvisionalLimits* provisional() const;
  std::uint64_t startingMaxData() const;
  std::size_t datagramBudget() const;
  void connectionIdChanged(const ngtcp2_cid& cid, bool retired);
  void peerTokenChanged(const std::uint8_t* token, bool retired);

  Stream* findStream(std::int64_t streamId);
  const Stream* findStream(std::int64_t streamId) const;
  void forgetIfDone(std::int64_t streamId);
  std::optional<QuicError> unusable() const;

  void failWith(int liberr, QuicTime now);
  void fail(QuicError error);
  void closeSilently(QuicError error);
  // Lets ngtcp2 and TLS go, keeping what the accessors still report.
  void releaseProtocolState();
  bool isLocalStream(std::int64_t streamId) const { return (streamId & 0x1) == (server_ ? 1 : 0); }
  bool writeStreams(QuicTime now, std::vector<QuicDatagram>& out);
  // A datagram is queued and may go into the next packet.
  bool datagramDue() const;
  // Shortens the keep-alive while datagrams wait on a full window.
  void guardDatagramsInFlight();
  void writeClose(QuicTime now, std::vector<QuicDatagram>& out);
  void emit(std::vector<QuicDatagram>& out, std::span<const std::uint8_t> packet, const QuicAddress& remote);
  // path_ takes ngtcp2's current path.
  void followPath();
  void push(QuicEngineEventKind kind, std::int64_t streamId = -1, std::uint64_t code = 0);

  bool server_;
  QuicTransportSettings settings_;
  std::string alpn_;
  std::vector<std::string> additionalAlpns_;  // a server's further accepted protocols
  QuicPath path_;
  ngtcp2_crypto_conn_ref connRef_{};
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<QuicTlsSession> tls_;

  QuicEngineState state_ = QuicEngineState::handshaking;
  std::optional<QuicError> error_;
  // A close to send on the next write(); then kept to answer late packets
  // until the closing period ends.
  std::optional<ngtcp2_connection_close_error> pendingClose_;
  std::string closeReason_;
  std::optional<QuicClosingRecord> closing_;
  bool pendingResend_ = false;
  // What stats(), negotiatedAlpn() and sourceConnectionIds() report once
  // the protocol state is gone.
  QuicConnectionStats finalStats_;
  std::string finalAlpn_;
  std::vector<QuicConnectionId> finalIds_;
  // ngtcp2 0.12 checks its handshake timeout only when another timer fires
  // (after exponential PTO backoff, far too late), so the engine keeps the
  // deadline itself.
  QuicTime handshakeDeadline_{};
  // When a server last heard its client during the handshake.
  QuicTime lastHeard_{};
  // The handshake's end: the timeout, and for a server the client's silence.
  QuicTime handshakeEnd() const;

  std::map<std::int64_t, Stream> streams_;
  std::deque<QuicDatagram> outgoingDatagrams_;
  // What one queued datagram costs besides its bytes (deque slot, vector).
  static constexpr std::size_t kDatagramRecordCost = 64;
  std::deque<QuicDatagram> incomingDatagrams_;
  std::size_t incomingDatagramBytes_ = 0;  // payloads plus kDatagramRecordCost each
  std::uint64_t nextDatagramId_ = 1;
  // Datagrams wait on a full window and the keep-alive is shortened.
  bool datagramsWaiting_ = false;
  std::vector<QuicEngineEvent> events_;
  std::vector<QuicConnectionIdChange> idChanges_;
  QuicStatelessResetSecret resetSecret_;
  std::vector<QuicResetTokenChange> tokenChanges_;
  // ngtcp2 verified a stateless reset from the peer.
  bool peerReset_ = false;
  bool admitted_ = false;
  QuicConnectionStats counters_;
  std::vector<std::uint8_t> packetBuffer_;
  // Where write() records each datagram's destination, while it runs.
  std::vector<QuicAddress>* remotesOut_ = nullptr;
};

}  // namespace qel::platform::quic
