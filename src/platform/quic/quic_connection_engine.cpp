#include "platform/quic/quic_connection_engine.hpp"

#include <cerrno>

#include <algorithm>
#include <array>
#include <utility>

#include <gnutls/crypto.h>

#include "platform/quic/quic_tls_session.hpp"

namespace qel::platform::quic {
namespace {

constexpr std::size_t kConnectionIdLength = 16;
constexpr std::size_t kMaxPacketsPerWrite = 64;

ngtcp2_tstamp timestamp(QuicTime now) {
  const auto ns = now.time_since_epoch().count();
  return ns > 0 ? static_cast<ngtcp2_tstamp>(ns) : 0;
}

ngtcp2_duration nanoseconds(Duration duration) {
  return duration.count() > 0 ? static_cast<ngtcp2_duration>(duration.count()) : 0;
}

ngtcp2_cid randomConnectionId() {
  ngtcp2_cid cid{};
  cid.datalen = kConnectionIdLength;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, cid.datalen);
  return cid;
}

ngtcp2_path ngtcp2Path(const QuicPath& path) {
  ngtcp2_path result{};
  result.local = {const_cast<sockaddr*>(path.local.data()), path.local.length};
  result.remote = {const_cast<sockaddr*>(path.remote.data()), path.remote.length};
  return result;
}

QuicError libraryError(QuicErrorKind kind, const char* what, int liberr) {
  QuicError error = QuicError::make(kind, std::string(what) + ": " + ngtcp2_strerror(liberr));
  error.ngtcp2Error = liberr;
  return error;
}

}  // namespace

QuicConnectionEngine::QuicConnectionEngine(bool server, QuicTransportSettings settings, std::string alpn,
                                           const QuicStatelessResetSecret& resetSecret,
                                           std::vector<std::string> additionalAlpns)
    : server_(server),
      settings_(std::move(settings)),
      alpn_(std::move(alpn)),
      additionalAlpns_(std::move(additionalAlpns)),
      resetSecret_(resetSecret),
      admitted_(!server_ || !settings_.provisional) {
  connRef_ = {&QuicConnectionEngine::connOf, this};
  packetBuffer_.resize(std::max<std::size_t>(settings_.maxUdpPayloadSize, NGTCP2_MAX_UDP_PAYLOAD_SIZE));
}

QuicConnectionEngine::~QuicConnectionEngine() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

ngtcp2_conn* QuicConnectionEngine::connOf(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnectionEngine*>(ref->user_data)->conn_;
}

ngtcp2_settings QuicConnectionEngine::ngtcp2Settings(QuicTime now) const {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp(now);
  settings.max_tx_udp_payload_size = packetBuffer_.size();
  settings.handshake_timeout = nanoseconds(settings_.handshakeTimeout);
  settings.max_window = settings_.maxConnectionWindow;
  if (provisional() != nullptr) {
    // Admission adds the rest of the initial window as credit, on top of
    // which ngtcp2 grows its window from the provisional one: the ceiling
    // moves down by that much, so an admitted peer can be granted no more
    // than any other.
    const std::uint64_t added = settings_.initialMaxData - startingMaxData();
    settings.max_window =
        std::max(startingMaxData(),
                 settings_.maxConnectionWindow > added ? settings_.maxConnectionWindow - added : std::uint64_t{0});
  }
  settings.max_stream_window = settings_.maxStreamWindow;
  switch (settings_.congestionControl) {
    case QuicCongestionControl::cubic: settings.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case QuicCongestionControl::bbr: settings.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    case QuicCongestionControl::bbr2: settings.cc_algo = NGTCP2_CC_ALGO_BBR2; break;
    case QuicCongestionControl::reno: settings.cc_algo = NGTCP2_CC_ALGO_RENO; break;
  }
  return settings;
}

ngtcp2_transport_params QuicConnectionEngine::ngtcp2Params() const {
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = startingMaxData();
  params.initial_max_stream_data_bidi_local = settings_.initialMaxStreamData;
  params.initial_max_stream_data_bidi_remote = settings_.initialMaxStreamData;
  params.initial_max_stream_data_uni = settings_.initialMaxStreamData;
  params.initial_max_streams_bidi = settings_.maxStreamsBidi;
  params.initial_max_streams_uni = settings_.maxStreamsUni;
  if (const QuicProvisionalLimits* limits = provisional()) {
    // The stream windows stay as they are: the connection window bounds
    // what all streams together may hold.
    params.initial_max_streams_bidi = std::min(limits->maxStreamsBidi, settings_.maxStreamsBidi);
    params.initial_max_streams_uni = std::min(limits->maxStreamsUni, settings_.maxStreamsUni);
  }
  params.max_idle_timeout = nanoseconds(settings_.idleTimeout);
  params.max_datagram_frame_size = settings_.maxDatagramFrameSize;
  return params;
}

void QuicConnectionEngine::finishSetUp(QuicTime now) {
  handshakeDeadline_ = saturatingAdd(now, settings_.handshakeTimeout);
  lastHeard_ = now;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->native());
  if (settings_.keepAliveInterval) ngtcp2_conn_set_keep_alive_timeout(conn_, nanoseconds(*settings_.keepAliveInterval));
  // The ID chosen at creation is issued like every later one.
  for (const QuicConnectionId& id : sourceConnectionIds()) idChanges_.push_back({id, false});
}

const QuicProvisionalLimits* QuicConnectionEngine::provisional() const {
  return admitted_ ? nullptr : &*settings_.provisional;
}

std::uint64_t QuicConnectionEngine::startingMaxData() const {
  const QuicProvisionalLimits* limits = provisional();
  return limits == nullptr ? settings_.initialMaxData : std::min(limits->maxData, settings_.initialMaxData);
}

std::size_t QuicConnectionEngine::datagramBudget() const {
  const QuicProvisionalLimits* limits = provisional();
  return limits == nullptr ? settings_.datagramReceiveBufferBytes
                           : std::min(limits->datagramReceiveBufferBytes, settings_.datagramReceiveBufferBytes);
}

std::expected<std::unique_ptr<QuicConnectionEngine>, QuicError> QuicConnectionEngine::connect(
    const QuicClientConfiguration& config, const QuicPath& path, QuicTime now,
    const QuicStatelessResetSecret& resetSecret) {
  std::unique_ptr<QuicConnectionEngine> engine(
      new QuicConnectionEngine(false, config.transport, config.alpn, resetSecret));
  engine->path_ = path;
  auto tls = QuicTlsSession::client(config, &QuicConnectionEngine::connOf, engine.get());
  if (!tls) return std::unexpected(tls.error());
  engine->tls_ = std::move(*tls);

  const ngtcp2_cid dcid = randomConnectionId();
  const ngtcp2_cid scid = randomConnectionId();
  const ngtcp2_path ngPath = ngtcp2Path(path);
  const ngtcp2_callbacks callbacks = QuicConnectionEngine::callbacks(false);
  const ngtcp2_settings settings = engine->ngtcp2Settings(now);
  const ngtcp2_transport_params params = engine->ngtcp2Params();
  if (int rc = ngtcp2_conn_client_new(&engine->conn_, &dcid, &scid, &ngPath, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                      &params, nullptr, engine.get());
      rc != 0) {
    return std::unexpected(libraryError(QuicErrorKind::protocolError, "client connection", rc));
  }
  engine->finishSetUp(now);
  return engine;
}

std::expected<std::unique_ptr<QuicConnectionEngine>, QuicError> QuicConnectionEngine::accept(
    const QuicServerConfiguration& config, const QuicPath& path, std::span<const std::uint8_t> datagram, QuicTime now,
    const QuicStatelessResetSecret& resetSecret) {
  ngtcp2_pkt_hd header{};
  if (ngtcp2_accept(&header, datagram.data(), datagram.size()) != 0) {
    return std::unexpected(QuicError::make(QuicErrorKind::invalidArgument, "not a client's first Initial packet"));
  }
  std::unique_ptr<QuicConnectionEngine> engine(
      new QuicConnectionEngine(true, config.transport, config.alpn, resetSecret, config.additionalAlpns));
  engine->path_ = path;
  auto tls = QuicTlsSession::server(config, &QuicConnectionEngine::connOf, engine.get());
  if (!tls) return std::unexpected(tls.error());
  engine->tls_ = std::move(*tls);

  const ngtcp2_cid scid = randomConnectionId();
  const ngtcp2_path ngPath = ngtcp2Path(path);
  const ngtcp2_callbacks callbacks = QuicConnectionEngine::callbacks(true);
  const ngtcp2_settings settings = engine->ngtcp2Settings(now);
  ngtcp2_transport_params params = engine->ngtcp2Params();
  params.original_dcid = header.dcid;
  // The token of the ID the client first reaches us by; later IDs carry
  // theirs in NEW_CONNECTION_ID.
  const QuicResetToken token = resetSecret.token({scid.data, scid.datalen});
  params.stateless_reset_token_present = 1;
  std::copy(token.begin(), token.end(), params.stateless_reset_token);
  if (int rc = ngtcp2_conn_server_new(&engine->conn_, &header.scid, &scid, &ngPath, header.version, &callbacks,
                                      &settings, &params, nullptr, engine.get());
      rc != 0) {
    return std::unexpected(libraryError(QuicErrorKind::protocolError, "server connection", rc));
  }
  engine->finishSetUp(now);
  engine->receive(datagram, path, now);
  return engine;
}

// --- driving -------------------------------------------------------------

void QuicConnectionEngine::receive(std::span<const std::uint8_t> datagram, const QuicPath& path, QuicTime now) {
  if (state_ == QuicEngineState::closed) return;
  counters_.bytesReceived += datagram.size();
  if (state_ == QuicEngineState::closing) {
    // Late packets get the close again (the peer may have lost it).
    if (closing_->answerLatePacket()) pendingResend_ = true;
    return;
  }
  const ngtcp2_path ngPath = ngtcp2Path(path);
  ngtcp2_pkt_info info{};
  const int rc = ngtcp2_conn_read_pkt(conn_, &ngPath, &info, datagram.data(), datagram.size(), timestamp(now));
  if (rc == 0 && !peerReset_) {
    lastHeard_ = now;
    followPath();
    return;
  }
  failWith(peerReset_ ? NGTCP2_ERR_DRAINING : rc, now);
}

void QuicConnectionEngine::handleExpiry(QuicTime now) {
  if (state_ == QuicEngineState::closed) return;
  if (state_ == QuicEngineState::closing) {
    if (now >= closing_->until) {
      closing_.reset();
      state_ = QuicEngineState::closed;
    }
    return;
  }
  if (state_ == QuicEngineState::handshaking && now >= handshakeEnd()) {
    failWith(NGTCP2_ERR_HANDSHAKE_TIMEOUT, now);
    return;
  }
  if (int rc = ngtcp2_conn_handle_expiry(conn_, timestamp(now)); rc != 0) failWith(rc, now);
}

std::optional<QuicTime> QuicConnectionEngine::expiry() const {
  if (state_ == QuicEngineState::closed) return std::nullopt;
  if (state_ == QuicEngineState::closing) return closing_->until;
  const ngtcp2_tstamp at = ngtcp2_conn_get_expiry(conn_);
  std::optional<QuicTime> next;
  if (at != UINT64_MAX) next = QuicTime(Duration(static_cast<Duration::rep>(std::min<ngtcp2_tstamp>(at, INT64_MAX))));
  if (state_ == QuicEngineState::handshaking) {
    const QuicTime end = handshakeEnd();
    if (!next || end < *next) next = end;
  }
  return next;
}

// The server holds a connection slot for every handshake under way; a
// client that went quiet gives it back after a few of its probe timeouts.
// The client's own side keeps the full timeout: it only waits for itself.
QuicTime QuicConnectionEngine::handshakeEnd() const {
  if (!server_ || conn_ == nullptr) return handshakeDeadline_;
  const ngtcp2_duration pto = std::min<ngtcp2_duration>(ngtcp2_conn_get_pto(conn_), INT64_MAX / 4);
  const Duration quiet = std::max(Duration(static_cast<Duration::rep>(kHandshakeQuietProbeTimeouts * pto)),
                                  settings_.handshakeTimeout / kHandshakeQuietShare);
  return std::min(handshakeDeadline_, saturatingAdd(lastHeard_, quiet));
}

void QuicConnectionEngine::write(QuicTime now, std::vector<QuicDatagram>& out, std::vector<QuicAddress>* remotes) {
  if (state_ == QuicEngineState::closed) return;
  remotesOut_ = remotes;
  struct Reset {
    std::vector<QuicAddress>*& field;
    ~Reset() { field = nullptr; }
  } reset{remotesOut_};
  if (state_ == QuicEngineState::closing) {
    if (pendingResend_) emit(out, closing_->closePacket, closing_->remote);
    pendingResend_ = false;
    return;
  }
  if (pendingClose_) {
    writeClose(now, out);
    return;
  }
  if (!writeStreams(now, out)) return;
  guardDatagramsInFlight();
  ngtcp2_conn_update_pkt_tx_time(conn_, timestamp(now));
  followPath();
}

void QuicConnectionEngine::followPath() {
  if (conn_ == nullptr) return;
  const ngtcp2_path* current = ngtcp2_conn_get_path(conn_);
  if (current == nullptr || current->remote.addrlen == 0) return;
  path_.remote = QuicAddress::fromSockaddr(current->remote.addr, current->remote.addrlen);
  if (current->local.addrlen != 0) path_.local = QuicAddress::fromSockaddr(current->local.addr, current->local.addrlen);
}

bool QuicConnectionEngine::writeStreams(QuicTime now, std::vector<QuicDatagram>& out) {
  const ngtcp2_tstamp ts = timestamp(now);
  for (auto& [id, stream] : streams_) stream.blocked = false;
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  const std::size_t maxPackets = std::clamp<std::size_t>(quantum / packetBuffer_.size(), 1, kMaxPacketsPerWrite);
  std::size_t packets = 0;
  auto streamCursor = streams_.begin();

  while (packets < maxPackets) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    ngtcp2_ssize written = 0;

    if (datagramDue()) {
      const QuicDatagram& datagram = outgoingDatagrams_.front();
      ngtcp2_vec vec{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
      // An empty datagram goes as no vector at all: ngtcp2 asserts that
      // every vector it is given holds bytes.
      const std::size_t vecCount = datagram.empty() ? 0 : 1;
      int accepted = 0;
      written =
          ngtcp2_conn_writev_datagram(conn_, &ps.path, &info, packetBuffer_.data(), packetBuffer_.size(), &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, nextDatagramId_, &vec, vecCount, ts);
      if (accepted != 0) {
        outgoingDatagrams_.pop_front();
        ++nextDatagramId_;
      }
      if (written == NGTCP2_ERR_WRITE_MORE) continue;
      if (written == NGTCP2_ERR_INVALID_ARGUMENT || written == NGTCP2_ERR_INVALID_STATE) {
        // Too large for a packet after all, or refused by the peer: a
        // datagram may be lost; drop it rather than stall the connection.
        if (accepted == 0 && !outgoingDatagrams_.empty()) outgoingDatagrams_.pop_front();
        continue;
      }
    }
    // Nothing went out for the datagram (or none waits): ngtcp2 may still
    // owe stream data or a loss probe, which it writes only through a
    // stream call. Stopping here would leave a queued datagram blocking the
    // connection's recovery for good.
    if (written == 0) {
      // The next stream with something to write, round robin.
      std::int64_t streamId = -1;
      Stream* stream = nullptr;
      for (std::size_t n = 0; n < streams_.size(); ++n, ++streamCursor) {
        if (streamCursor == streams_.end()) streamCursor = streams_.begin();
        Stream& candidate = streamCursor->second;
        const bool finDue = candidate.finQueued && !candidate.finWritten;
        if (!candidate.blocked && !candidate.sendingStopped && (candidate.sendBuffer.hasUnwritten() || finDue)) {
          streamId = streamCursor->first;
          stream = &candidate;
          break;
        }
      }
      std::array<ngtcp2_vec, 16> vecs{};
      std::size_t vecCount = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (stream != nullptr) {
        vecCount = stream->sendBuffer.unwritten(vecs);
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < vecCount; ++i) total += vecs[i].len;
        if (stream->finQueued && stream->sendBuffer.writtenEnd() + total == stream->sendBuffer.queuedEnd()) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      ngtcp2_ssize consumed = -1;
      written = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, packetBuffer_.data(), packetBuffer_.size(), &consumed,
                                          flags, streamId, vecs.data(), vecCount, ts);
      if (stream != nullptr && consumed >= 0) {
        stream->sendBuffer.markWritten(static_cast<std::uint64_t>(consumed));
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && !stream->sendBuffer.hasUnwritten()) {
          stream->finWritten = true;
        }
      }
      if (written == NGTCP2_ERR_WRITE_MORE) continue;
      if (stream != nullptr && written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream->blocked = true;
        continue;
      }
      if (stream != nullptr && (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // The peer's STOP_SENDING: ngtcp2 has reset the stream for us.
        stream->sendBuffer.clear();
        stream->finWritten = true;
        if (!stream->locallyReset && !stream->sendingStopped) {
          stream->sendingStopped = true;
          push(QuicEngineEventKind::stopSending, streamId);
        }
        continue;
      }
    }
    if (written < 0) {
      failWith(static_cast<int>(written), now);
      writeClose(now, out);
      return false;
    }
    if (written == 0) break;
    // The path ngtcp2 wrote this packet for; a packet of no particular
    // path goes on the current one.
    const QuicAddress remote = ps.path.remote.addrlen != 0
                                   ? QuicAddress::fromSockaddr(ps.path.remote.addr, ps.path.remote.addrlen)
                                   : path_.remote;
    emit(out, {packetBuffer_.data(), static_cast<std::size_t>(written)}, remote);
    ++packets;
  }
  return true;
}

// ngtcp2 0.12 arms no probe timeout for packets that carry only datagrams,
// though they are in flight and count against the congestion window. When
// the acknowledgement of such a run is lost, nothing declares those packets
// lost: with the window full nothing more may be sent, so no later packet
// is acknowledged either, and the connection stalls for good, stream data
// and loss probes included. Datagrams therefore never take the window's
// last packet: stream data can always go, arms the probe timeout, and its
// acknowledgement declares the datagrams' packets before it lost. While
// the window is nearly full, this also gives the streams each packet's
// worth of room an acknowledgement frees, so a sender that keeps its
// datagram queue full cannot starve them.
bool QuicConnectionEngine::datagramDue() const {
  if (outgoingDatagrams_.empty() || state_ != QuicEngineState::connected) return false;
  return ngtcp2_conn_get_cwnd_left(conn_) > packetBuffer_.size();
}

// Keeping the window's last packet for stream data (datagramDue) saves a
// connection that has stream data to send. One that carries datagrams alone
// sends nothing once the window is full of them, and if their
// acknowledgements were lost nothing ever declares them lost. While
// datagrams wait on a full window, the keep-alive is shortened to the probe
// timeout: a connection with nothing in flight that ngtcp2 would probe goes
// quiet for that long, then a PING (which ngtcp2 does probe) goes out, its
// acknowledgement declares the datagrams' packets lost, and the window
// opens. The configured keep-alive returns once the datagrams flow.
void QuicConnectionEngine::guardDatagramsInFlight() {
  const bool waiting = state_ == QuicEngineState::connected && !outgoingDatagrams_.empty() && !datagramDue();
  if (waiting == datagramsWaiting_) return;
  datagramsWaiting_ = waiting;
  ngtcp2_duration timeout = settings_.keepAliveInterval ? nanoseconds(*settings_.keepAliveInterval) : 0;
  if (waiting) timeout = timeout == 0 ? ngtcp2_conn_get_pto(conn_) : std::min(timeout, ngtcp2_conn_get_pto(conn_));
  ngtcp2_conn_set_keep_alive_timeout(conn_, timeout);
}

void QuicConnectionEngine::emit(std::vector<QuicDatagram>& out, std::span<const std::uint8_t> packet,
                                const QuicAddress& remote) {
  out.emplace_back(packet.begin(), packet.end());
  if (remotesOut_ != nullptr) remotesOut_->push_back(remote);
  counters_.bytesSent += packet.size();
  ++counters_.datagramsSent;
}

// Sends the pending CONNECTION_CLOSE once and keeps only it, to answer late
// packets until the closing period ends: three PTOs, but never longer than
// kMaxClosingPeriod, for a slow peer's PTO may have grown to seconds.
void QuicConnectionEngine::writeClose(QuicTime now, std::vector<QuicDatagram>& out) {
  if (!pendingClose_) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  const ngtcp2_ssize written = ngtcp2_conn_write_connection_close(
      conn_, &ps.path, &info, packetBuffer_.data(), packetBuffer_.size(), &*pendingClose_, timestamp(now));
  pendingClose_.reset();
  if (written <= 0) {
    releaseProtocolState();
    state_ = QuicEngineState::closed;
    return;
  }
  const ngtcp2_duration pto = std::min<ngtcp2_duration>(ngtcp2_conn_get_pto(conn_), INT64_MAX / 3);
  const Duration period = std::min(Duration(static_cast<Duration::rep>(3 * pto)), Duration(kMaxClosingPeriod));
  closing_ = QuicClosingRecord{
      .closePacket = QuicDatagram(packetBuffer_.begin(), packetBuffer_.begin() + written),
      .remote = path_.remote,
      .until = now + period,
  };
  emit(out, closing_->closePacket, closing_->remote);
  releaseProtocolState();
  state_ = QuicEngineState::closing;
}

void QuicConnectionEngine::handOverClosing() {
  if (state_ != QuicEngineState::closing) return;
  closing_.reset();
  pendingResend_ = false;
  state_ = QuicEngineState::closed;
}

void QuicConnectionEngine::releaseProtocolState() {
  if (conn_ == nullptr) return;
  finalStats_ = stats();
  finalAlpn_ = negotiatedAlpn();
  finalIds_ = sourceConnectionIds();
  ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  tls_.reset();
  outgoingDatagrams_.clear();
  packetBuffer_ = {};
}

// --- failure ---------------------------------------------------------------

void QuicConnectionEngine::fail(QuicError error) {
  const bool first = !error_.has_value();
  if (first) error_ = std::move(error);
  for (auto& [id, stream] : streams_) stream.sendBuffer.clear();
  outgoingDatagrams_.clear();
  if (first) push(QuicEngineEventKind::closed);
}

void QuicConnectionEngine::closeSilently(QuicError error) {
  fail(std::move(error));
  releaseProtocolState();
  state_ = QuicEngineState::closed;
}

// An error from ngtcp2 while reading or on expiry: decide what it means,
// and whether a CONNECTION_CLOSE goes out.
void QuicConnectionEngine::failWith(int liberr, QuicTime) {
  if (peerReset_) {
    // The peer no longer knows the connection (it restarted, or lost it):
    // nothing is left to wait for or to close.
    QuicError error = QuicError::make(QuicErrorKind::statelessReset, "connection reset by peer (stateless reset)");
    error.posixErrno = ECONNRESET;
    closeSilently(std::move(error));
    return;
  }
  switch (liberr) {
    case NGTCP2_ERR_DRAINING: {
      // The peer closed: its code and reason are the news.
      ngtcp2_connection_close_error received;
      ngtcp2_conn_get_connection_close_error(conn_, &received);
      QuicCloseCode code{received.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                             ? QuicCloseCode::Space::application
                             : QuicCloseCode::Space::transport,
                         received.error_code};
      QuicError error = QuicError::make(QuicErrorKind::closedByPeer, "connection closed by peer");
      if (code.tlsAlert() == 120) {
        error.kind = QuicErrorKind::alpnMismatch;
        error.message = "peer found no common application protocol (ALPN " + alpn_ + ")";
      } else if (code.tlsAlert() && state_ == QuicEngineState::handshaking) {
        error.kind = QuicErrorKind::handshakeFailed;
        error.message = "peer refused the TLS handshake";
      }
      error.closeCode = code;
      if (received.reason != nullptr)
        error.reason.assign(reinterpret_cast<const char*>(received.reason), received.reasonlen);
      closeSilently(std::move(error));
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT: {
      QuicError error = QuicError::make(
          QuicErrorKind::timedOut, liberr == NGTCP2_ERR_IDLE_CLOSE ? "connection idle timeout" : "handshake timed out");
      error.posixErrno = ETIMEDOUT;
      error.ngtcp2Error = liberr;
      closeSilently(std::move(error));
      return;
    }
    case NGTCP2_ERR_DROP_CONN: {
      closeSilently(libraryError(QuicErrorKind::protocolError, "connection dropped", liberr));
      return;
    }
    default: break;
  }

  ngtcp2_connection_close_error close;
  ngtcp2_connection_close_error_default(&close);
  QuicError error = libraryError(QuicErrorKind::protocolError, "QUIC error", liberr);
  if (liberr == NGTCP2_ERR_CRYPTO || error_.has_value()) {
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&close, alert, nullptr, 0);
    if (error_) {
      error = *error_;  // set by a callback (our ALPN check)
    } else if (tls_->verificationFailure()) {
      error = *tls_->verificationFailure();
    } else if (alert == 120) {
      error = QuicError::make(QuicErrorKind::alpnMismatch, "no common application protocol (ALPN " + alpn_ + ")");
      error.gnutlsError = GNUTLS_E_NO_APPLICATION_PROTOCOL;
    } else {
      error = QuicError::make(QuicErrorKind::handshakeFailed, "TLS handshake failed");
    }
    if (error.kind == QuicErrorKind::alpnMismatch && alert != 120) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&close, 120, nullptr, 0);
    }
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&close, liberr, nullptr, 0);
  }
  error.closeCode = QuicCloseCode{QuicCloseCode::Space::transport, close.error_code};
  error_.reset();
  fail(std::move(error));
  pendingClose_ = close;
}

// --- application calls ------------------------------------------------------

std::vector<QuicEngineEvent> QuicConnectionEngine::takeEvents() { return std::exchange(events_, {}); }

void QuicConnectionEngine::push(QuicEngineEventKind kind, std::int64_t streamId, std::uint64_t code) {
  events_.push_back({kind, streamId, code});
}

std::string QuicConnectionEngine::negotiatedAlpn() const {
  return tls_ != nullptr ? tls_->negotiatedAlpn() : finalAlpn_;
}

QuicConnectionStats QuicConnectionEngine::stats() const {
  if (conn_ == nullptr) {
    // The protocol's measurements as they were at the close; the counters
    // and what the application has not read yet as they are now.
    QuicConnectionStats stats = finalStats_;
    stats.bytesSent = counters_.bytesSent;
    stats.bytesReceived = counters_.bytesReceived;
    stats.datagramsSent = counters_.datagramsSent;
    stats.datagramsReceived = counters_.datagramsReceived;
    stats.receiveBufferedBytes = incomingDatagramBytes_;
    for (const auto& [id, stream] : streams_) {
      stats.receiveBufferedBytes += stream.receiveBuffer.size();
      stats.unacknowledgedStreamBytes += stream.sendBuffer.unacknowledged();
    }
    return stats;
  }
  QuicConnectionStats stats = counters_;
  stats.receiveBufferedBytes = incomingDatagramBytes_;
  for (const auto& [id, stream] : streams_) {
    stats.receiveBufferedBytes += stream.receiveBuffer.size();
    stats.unacknowledgedStreamBytes += stream.sendBuffer.unacknowledged();
  }
  stats.sendCreditLeft = ngtcp2_conn_get_max_data_left(conn_);
  ngtcp2_conn_stat stat{};
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  stats.smoothedRtt = Duration(static_cast<Duration::rep>(stat.smoothed_rtt));
  stats.minRtt = Duration(static_cast<Duration::rep>(std::min<std::uint64_t>(stat.min_rtt, INT64_MAX)));
  stats.congestionWindow = stat.cwnd;
  return stats;
}

std::vector<QuicConnectionId> QuicConnectionEngine::sourceConnectionIds() const {
  if (conn_ == nullptr) return finalIds_;
  std::vector<ngtcp2_cid> cids(ngtcp2_conn_get_num_scid(conn_));
  cids.resize(ngtcp2_conn_get_scid(conn_, cids.data()));
  std::vector<QuicConnectionId> ids;
  for (const ngtcp2_cid& cid : cids) ids.push_back(QuicConnectionId::of({cid.data, cid.datalen}));
  return ids;
}

std::vector<QuicConnectionIdChange> QuicConnectionEngine::takeConnectionIdChanges() {
  return std::exchange(idChanges_, {});
}

void QuicConnectionEngine::connectionIdChanged(const ngtcp2_cid& cid, bool retired) {
  idChanges_.push_back({QuicConnectionId::of({cid.data, cid.datalen}), retired});
}

std::vector<QuicResetTokenChange> QuicConnectionEngine::takeResetTokenChanges() {
  return std::exchange(tokenChanges_, {});
}

void QuicConnectionEngine::peerTokenChanged(const std::uint8_t* token, bool retired) {
  QuicResetTokenChange change;
  change.retired = retired;
  std::copy_n(token, change.token.size(), change.token.begin());
  tokenChanges_.push_back(change);
}

// --- admission and migration --------------------------------------------------

void QuicConnectionEngine::admit() {
  if (admitted_) return;
  const std::uint64_t provisionalData = startingMaxData();
  const std::uint64_t provisionalBidi = std::min(settings_.provisional->maxStreamsBidi, settings_.maxStreamsBidi);
  const std::uint64_t provisionalUni = std::min(settings_.provisional->maxStreamsUni, settings_.maxStreamsUni);
  admitted_ = true;
  if (conn_ == nullptr || unusable()) return;
  // The next write() carries MAX_DATA and MAX_STREAMS with the new limits.
  ngtcp2_conn_extend_max_offset(conn_, settings_.initialMaxData - provisionalData);
  if (settings_.maxStreamsBidi > provisionalBidi) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, settings_.maxStreamsBidi - provisionalBidi);
  }
  if (settings_.maxStreamsUni > provisionalUni) {
    ngtcp2_conn_extend_max_streams_uni(conn_, settings_.maxStreamsUni - provisionalUni);
  }
}

std::expected<void, QuicError> QuicConnectionEngine::migrate(const QuicAddress& local, QuicTime now) {
  if (auto error = unusable()) return std::unexpected(*error);
  if (server_) return std::unexpected(QuicError::make(QuicErrorKind::invalidArgument, "only a client moves"));
  const QuicPath moved{local, path_.remote};
  const ngtcp2_path ngPath = ngtcp2Path(moved);
  if (int rc = ngtcp2_conn_initiate_immediate_migration(conn_, &ngPath, timestamp(now)); rc != 0) {
    return std::unexpected(libraryError(QuicErrorKind::invalidArgument, "migrate", rc));
  }
  path_ = moved;
  return {};
}

std::optional<QuicError> QuicConnectionEngine::unusable() const {
  if (error_) return error_;
  if (pendingClose_ || state_ == QuicEngineState::closing || state_ == QuicEngineState::closed) {
    return QuicError::make(QuicErrorKind::closedLocally, "connection closed");
  }
  return std::nullopt;
}

QuicConnectionEngine::Stream* QuicConnectionEngine::findStream(std::int64_t streamId) {
  auto it = streams_.find(streamId);
  return it == streams_.end() ? nullptr : &it->second;
}

const QuicConnectionEngine::Stream* QuicConnectionEngine::findStream(std::int64_t streamId) const {
  auto it = streams_.find(streamId);
  return it == streams_.end() ? nullptr : &it->second;
}

// A stream is forgotten once it is over and the application has released
// it; only then may the peer open another of its kind in its place. ngtcp2
// 0.12 never reports the peer's unidirectional streams closed, so those are
// over once their FIN or reset has arrived.
void QuicConnectionEngine::forgetIfDone(std::int64_t streamId) {
  auto it = streams_.find(streamId);
  if (it == streams_.end() || !it->second.released) return;
  const Stream& stream = it->second;
  const bool peerStream = !isLocalStream(streamId);
  const bool peerUnidirectional = peerStream && !ngtcp2_is_bidi_stream(streamId);
  if (!stream.closed && !(peerUnidirectional && (stream.finReceived || stream.resetCode))) return;
  // Bytes released unread still count against the connection window.
  const std::size_t unread = stream.receiveBuffer.size();
  streams_.erase(it);
  if (!peerStream || conn_ == nullptr) return;
  if (unread > 0) ngtcp2_conn_extend_max_offset(conn_, unread);
  if (ngtcp2_is_bidi_stream(streamId)) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  }
}

std::expected<std::int64_t, QuicError> QuicConnectionEngine::openStream(bool bidirectional) {
  if (auto error = unusable()) return std::unexpected(*error);
  std::int64_t streamId = -1;
  const int rc = bidirectional ? ngtcp2_conn_open_bidi_stream(conn_, &streamId, nullptr)
                               : ngtcp2_conn_open_uni_stream(conn_, &streamId, nullptr);
  if (rc == NGTCP2_ERR_STREAM_ID_BLOCKED) {
    return std::unexpected(QuicError::make(QuicErrorKind::streamLimit, "no stream credit left"));
  }
  if (rc != 0) return std::unexpected(libraryError(QuicErrorKind::protocolError, "open stream", rc));
  streams_.try_emplace(streamId);
  return streamId;
}

std::expected<void, QuicError> QuicConnectionEngine::send(std::int64_t streamId, std::span<const std::uint8_t> bytes,
                                                          bool fin) {
  if (auto error = unusable()) return std::unexpected(*error);
  Stream* stream = findStream(streamId);
  // The peer's unidirectional streams carry nothing our way back.
  const bool peerUnidirectional = !ngtcp2_is_bidi_stream(streamId) && !ngtcp2_conn_is_local_stream(conn_, streamId);
  if (stream == nullptr || stream->closed || stream->finQueued || peerUnidirectional) {
    return std::unexpected(QuicError::make(QuicErrorKind::invalidArgument, "stream is not open for sending"));
  }
  if (stream->sendingStopped) {
    return std::unexpected(QuicError::make(QuicErrorKind::stopSending, "peer stopped the stream"));
  }
  stream->sendBuffer.append(bytes);
  stream->finQueued = fin;
  return {};
}

std::uint64_t QuicConnectionEngine::writtenBytes(std::int64_t streamId) const {
  const Stream* stream = findStream(streamId);
  return stream == nullptr ? 0 : stream->sendBuffer.writtenEnd();
}

std::uint64_t QuicConnectionEngine::queuedBytes(std::int64_t streamId) const {
  const Stream* stream = findStream(streamId);
  return stream == nullptr ? 0 : stream->sendBuffer.queuedEnd();
}

std::size_t QuicConnectionEngine::read(std::int64_t streamId, std::span<std::uint8_t> into) {
  Stream* stream = findStream(streamId);
  if (stream == nullptr) return 0;
  const std::size_t count = stream->receiveBuffer.read(into);
  if (count > 0 && conn_ != nullptr) {
    // Credit goes back only now, as the application consumes.
    ngtcp2_conn_extend_max_stream_offset(conn_, streamId, count);
    ngtcp2_conn_extend_max_offset(conn_, count);
  }
  return count;
}

std::size_t QuicConnectionEngine::readableBytes(std::int64_t streamId) const {
  const Stream* stream = findStream(streamId);
  return stream == nullptr ? 0 : stream->receiveBuffer.size();
}

bool QuicConnectionEngine::finished(std::int64_t streamId) const {
  const Stream* stream = findStream(streamId);
  return stream != nullptr && stream->finReceived && stream->receiveBuffer.size() == 0;
}

bool QuicConnectionEngine::finReceived(std::int64_t streamId) const {
  const Stream* stream = findStream(streamId);
  return stream != nullptr && stream->finReceived;
}

bool QuicConnectionEngine::finWritten(std::int64_t streamId) const {
  const Stream* stream = findStream(streamId);
  return stream != nullptr && stream->finWritten;
}

std::optional<std::uint64_t> QuicConnectionEngine::resetCode(std::int64_t streamId) const {
  const Stream* stream = findStream(streamId);
  return stream == nullptr ? std::nullopt : stream->resetCode;
}

bool QuicConnectionEngine::sendingStopped(std::int64_t streamId) const {
  const Stream* stream = findStream(streamId);
  return stream != nullptr && stream->sendingStopped;
}

void QuicConnectionEngine::resetStream(std::int64_t streamId, std::uint64_t code) {
  if (unusable()) return;
  if (Stream* stream = findStream(streamId)) {
    stream->sendBuffer.clear();
    stream->finQueued = true;
    stream->finWritten = true;
    stream->locallyReset = true;
    ngtcp2_conn_shutdown_stream_write(conn_, streamId, code);
  }
}

void QuicConnectionEngine::stopSending(std::int64_t streamId, std::uint64_t code) {
  if (unusable()) return;
  if (Stream* stream = findStream(streamId)) {
    ngtcp2_conn_extend_max_offset(conn_, stream->receiveBuffer.clear());
    ngtcp2_conn_shutdown_stream_read(conn_, streamId, code);
  }
}

void QuicConnectionEngine::release(std::int64_t streamId) {
  if (Stream* stream = findStream(streamId)) {
    stream->released = true;
    forgetIfDone(streamId);
  }
}

std::expected<void, QuicError> QuicConnectionEngine::sendDatagram(std::span<const std::uint8_t> bytes) {
  if (auto error = unusable()) return std::unexpected(*error);
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  const std::uint64_t limit = remote == nullptr ? 0 : remote->max_datagram_frame_size;
  if (limit == 0) {
    return std::unexpected(QuicError::make(QuicErrorKind::datagramsUnsupported, "peer accepts no datagrams"));
  }
  // The frame carries a type byte and a length varint besides the payload;
  // the payload must also fit in one packet of the size ngtcp2 really sends
  // on this path (1200 bytes here, less than our buffer). A datagram that
  // can never fit would otherwise sit at the head of the queue and starve
  // every stream behind it.
  const std::uint64_t frameOverhead = 1 + 8;
  const std::size_t packetSize = std::min(packetBuffer_.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  const std::uint64_t packetRoom = packetSize > 64 ? packetSize - 64 : 0;
  if (bytes.size() + frameOverhead > limit || bytes.size() > packetRoom) {
    return std::unexpected(QuicError::make(QuicErrorKind::datagramTooLarge, "datagram too large"));
  }
  outgoingDatagrams_.emplace_back(bytes.begin(), bytes.end());
  return {};
}

std::optional<QuicDatagram> QuicConnectionEngine::takeDatagram() {
  if (incomingDatagrams_.empty()) return std::nullopt;
  QuicDatagram datagram = std::move(incomingDatagrams_.front());
  incomingDatagrams_.pop_front();
  incomingDatagramBytes_ -= datagram.size() + kDatagramRecordCost;
  ++counters_.datagramsReceived;
  return datagram;
}

void QuicConnectionEngine::close(std::uint64_t code, std::string_view reason) {
  if (unusable()) return;
  closeReason_.assign(reason);
  ngtcp2_connection_close_error close;
  ngtcp2_connection_close_error_default(&close);
  ngtcp2_connection_close_error_set_application_error(
      &close, code, reinterpret_cast<const std::uint8_t*>(closeReason_.data()), closeReason_.size());
  QuicError error = QuicError::make(QuicErrorKind::closedLocally, "connection closed by this side");
  error.closeCode = QuicCloseCode{QuicCloseCode::Space::application, code};
  error.reason = closeReason_;
  fail(std::move(error));
  pendingClose_ = close;
}

}  // namespace qel::platform::quic
