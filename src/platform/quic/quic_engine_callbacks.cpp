// ngtcp2's callbacks for QuicConnectionEngine: each records what happened in
// the engine's streams and event queue; none does I/O.
#include <algorithm>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "platform/quic/quic_connection_engine.hpp"
#include "platform/quic/quic_tls_session.hpp"

namespace qel::platform::quic {

struct QuicEngineCallbacks {
  static QuicConnectionEngine& engine(void* userData) { return *static_cast<QuicConnectionEngine*>(userData); }

  static void random(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, length);
  }

  // The token is the endpoint's keyed hash of the ID, not a random one: the
  // endpoint can then reset the ID's connection after forgetting it.
  static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void* userData) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = length;
    const QuicResetToken derived = engine(userData).resetSecret_.token({cid->data, cid->datalen});
    std::copy(derived.begin(), derived.end(), token);
    engine(userData).connectionIdChanged(*cid, false);
    return 0;
  }

  static int peerIdStatus(ngtcp2_conn*, int type, std::uint64_t, const ngtcp2_cid*, const std::uint8_t* token,
                          void* userData) {
    if (token != nullptr) {
      engine(userData).peerTokenChanged(token, type == NGTCP2_CONNECTION_ID_STATUS_TYPE_DEACTIVATE);
    }
    return 0;
  }

  static int statelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* userData) {
    engine(userData).peerReset_ = true;
    return 0;
  }

  static int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* userData) {
    engine(userData).connectionIdChanged(*cid, true);
    return 0;
  }

  static int handshakeCompleted(ngtcp2_conn* conn, void* userData) {
    QuicConnectionEngine& self = engine(userData);
    // The server's first ID came with its token in the transport
    // parameters; later IDs report theirs through peerIdStatus.
    if (const ngtcp2_transport_params* params = ngtcp2_conn_get_remote_transport_params(conn);
        !self.server_ && params != nullptr && params->stateless_reset_token_present != 0) {
      self.peerTokenChanged(params->stateless_reset_token, false);
    }
    // GnuTLS enforces a common protocol; this also catches a peer that
    // selected none, which must never pass for agreement.
    const std::string negotiated = self.tls_->negotiatedAlpn();
    const bool agreed =
        negotiated == self.alpn_ || std::ranges::find(self.additionalAlpns_, negotiated) != self.additionalAlpns_.end();
    if (negotiated.empty() || !agreed) {
      QuicError error = QuicError::make(QuicErrorKind::alpnMismatch, "peer did not agree on ALPN " + self.alpn_);
      error.gnutlsError = GNUTLS_E_NO_APPLICATION_PROTOCOL;
      self.error_ = error;
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    self.state_ = QuicEngineState::connected;
    self.push(QuicEngineEventKind::connected);
    return 0;
  }

  static int streamOpen(ngtcp2_conn*, std::int64_t streamId, void* userData) {
    QuicConnectionEngine& self = engine(userData);
    self.streams_.try_emplace(streamId);
    self.push(QuicEngineEventKind::streamOpened, streamId);
    return 0;
  }

  static int receiveStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t streamId, std::uint64_t,
                               const std::uint8_t* data, std::size_t length, void* userData, void*) {
    QuicConnectionEngine& self = engine(userData);
    QuicConnectionEngine::Stream& stream = self.streams_[streamId];
    stream.receiveBuffer.append({data, length});
    self.push(QuicEngineEventKind::streamReadable, streamId);
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) {
      stream.finReceived = true;
      self.forgetIfDone(streamId);  // a peer's unidirectional stream the application already released
    }
    return 0;
  }

  static int ackedStreamData(ngtcp2_conn*, std::int64_t streamId, std::uint64_t offset, std::uint64_t length,
                             void* userData, void*) {
    if (QuicConnectionEngine::Stream* stream = engine(userData).findStream(streamId)) {
      stream->sendBuffer.acknowledge(offset + length);
    }
    return 0;
  }

  static int streamClose(ngtcp2_conn*, std::uint32_t, std::int64_t streamId, std::uint64_t, void* userData, void*) {
    QuicConnectionEngine& self = engine(userData);
    // The peer's stream credit comes back in forgetIfDone(), once the
    // application has released the stream too: a peer must not be able to
    // pile up closed streams nobody has read.
    if (QuicConnectionEngine::Stream* stream = self.findStream(streamId)) {
      stream->closed = true;
      stream->sendBuffer.clear();
      self.push(QuicEngineEventKind::streamClosed, streamId);
      self.forgetIfDone(streamId);
    }
    return 0;
  }

  static int streamReset(ngtcp2_conn* conn, std::int64_t streamId, std::uint64_t, std::uint64_t code, void* userData,
                         void*) {
    QuicConnectionEngine& self = engine(userData);
    if (QuicConnectionEngine::Stream* stream = self.findStream(streamId)) {
      stream->resetCode = code;
      // What was buffered will never be read: give its credit back.
      ngtcp2_conn_extend_max_offset(conn, stream->receiveBuffer.clear());
      self.push(QuicEngineEventKind::streamReset, streamId, code);
      self.forgetIfDone(streamId);
    }
    return 0;
  }

  static int extendMaxStreams(ngtcp2_conn*, std::uint64_t, void* userData) {
    engine(userData).push(QuicEngineEventKind::streamCreditRaised);
    return 0;
  }

  static int receiveDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length,
                             void* userData) {
    QuicConnectionEngine& self = engine(userData);
    // Unread datagrams are bounded: beyond the budget, new ones are dropped,
    // as a datagram may be. Each is charged for its record too, or a peer
    // could queue empty datagrams without end.
    const std::size_t cost = length + QuicConnectionEngine::kDatagramRecordCost;
    if (self.incomingDatagramBytes_ + cost > self.datagramBudget()) return 0;
    self.incomingDatagrams_.emplace_back(data, data + length);
    self.incomingDatagramBytes_ += cost;
    self.push(QuicEngineEventKind::datagramReceived);
    return 0;
  }
};

ngtcp2_callbacks QuicConnectionEngine::callbacks(bool server) {
  ngtcp2_callbacks callbacks{};
  if (server) {
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = &QuicEngineCallbacks::random;
  callbacks.get_new_connection_id = &QuicEngineCallbacks::newConnectionId;
  callbacks.remove_connection_id = &QuicEngineCallbacks::removeConnectionId;
  callbacks.dcid_status = &QuicEngineCallbacks::peerIdStatus;
  callbacks.recv_stateless_reset = &QuicEngineCallbacks::statelessReset;
  callbacks.handshake_completed = &QuicEngineCallbacks::handshakeCompleted;
  callbacks.stream_open = &QuicEngineCallbacks::streamOpen;
  callbacks.recv_stream_data = &QuicEngineCallbacks::receiveStreamData;
  callbacks.acked_stream_data_offset = &QuicEngineCallbacks::ackedStreamData;
  callbacks.stream_close = &QuicEngineCallbacks::streamClose;
  callbacks.stream_reset = &QuicEngineCallbacks::streamReset;
  callbacks.extend_max_local_streams_bidi = &QuicEngineCallbacks::extendMaxStreams;
  callbacks.extend_max_local_streams_uni = &QuicEngineCallbacks::extendMaxStreams;
  callbacks.recv_datagram = &QuicEngineCallbacks::receiveDatagram;
  return callbacks;
}

}  // namespace qel::platform::quic
