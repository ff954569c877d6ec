// The platform path: choosing relay v2 or v1, dialling, the set-up limits,
// the subscriber's authentication, the v2-to-v1 fallback and the watch on
// the v2 auth stream.
//
// v1 is one QUIC connection with one bidirectional stream: the auth
// exchange, then length-prefixed records both ways. v2 is one multiplexed
// connection: the receiver's own bidirectional auth stream (kept open after
// acceptance for reverse records), relay-opened unidirectional streams and
// datagrams.
#include <cassert>

#include "common/relay_auth.hpp"
#include "platform/data/double_text.hpp"
#include "transport/receivers/relay/quic_relay_receiver_impl.hpp"

namespace qel::transport {
namespace {

using platform::quic::QuicError;
using platform::quic::QuicErrorKind;
using platform::quic::QuicReceived;

// Both versions share the timeouts and the flow-control windows. The connection window is 16 MiB
// and each stream's is 4 MiB, so four streams with full windows use up the whole connection
// credit. A keep-alive interval is set when the caller asks for one; startConnectionV1 does so for
// the orderedStream backend, and v2 passes false.
platform::quic::QuicTransportSettings relaySettings(bool multiplexed, bool keepAlive) {
  platform::quic::QuicTransportSettings settings;
  settings.idleTimeout = std::chrono::seconds(30);
  settings.handshakeTimeout = std::chrono::seconds(10);
  if (keepAlive) settings.keepAliveInterval = QUICRelayReceiverLimits::keepAliveInterval;
  settings.initialMaxData = 16'777'216;
  settings.maxConnectionWindow = 16'777'216;
  settings.initialMaxStreamData = 4'194'304;
  settings.maxStreamWindow = 4'194'304;
  if (multiplexed) {
    settings.maxStreamsBidi = 16;
    // Bounded, not the 2^40 a relay could otherwise open at once: each
    // stream's credit comes back as the receiver releases it.
    settings.maxStreamsUni = QUICRelayReceiverLimits::maxRelayStreams;
    settings.maxDatagramFrameSize = 1200;
    settings.datagramReceiveBufferBytes = 1u << 20;
  } else {
    // No unidirectional streams and no datagrams on v1, in step with installConnectionHandlers,
    // which returns before setting a handler for either.
    settings.maxStreamsBidi = 10;
    settings.maxStreamsUni = 0;
    settings.maxDatagramFrameSize = 0;
  }
  return settings;
}

std::string seconds(double value) { return platform::doubleText(value); }

}  // namespace

// Emptying the path at the end makes a second call harmless. beginDial and authReply take the path
// out under mutex_ but call this after releasing it, so no handler that runs during the
// cancellation finds the lock held.
void QUICRelayReceiver::Impl::cancelPath(PlatformPath& path) {
  if (path.stream) path.stream->reset(0);
  if (path.quic) path.quic->cancel();
  if (path.dial) path.dial->cancel();
  path = {};
}

// Takes the path by value so that the posted task owns it. The task captures the network holder
// and not the receiver, so it can still run once the receiver is gone. An empty path posts
// nothing.
void QUICRelayReceiver::Impl::cancelPathOnNetwork(PlatformPath path) {
  if (!path.dial && !path.quic && !path.stream) return;
  net_.post([path = std::move(path), keep = netHolder_]() mutable { cancelPath(path); });
}

// A fresh reader drops any half-received record. Its remaining bytes belong to the old connection,
// and the first bytes of the new one would otherwise be read as its tail.
void QUICRelayReceiver::Impl::resetStreamState() {
  v1Reader_ = {native::RelayRecordReader::Form::lengthPrefixed, QUICRelayReceiverLimits::v1RecordBound};
}

// --- choosing and starting ------------------------------------------------------

void QUICRelayReceiver::Impl::startConnection(std::optional<ProgrammeReconnectReason> reason) {
  assert(net_.isCurrent());
  resetStreamState();
  bool tried = false;
  {
    std::lock_guard lock(mutex_);
    tried = triedRelayV2Fallback_;
  }
  // Once fallbackToV1 has set triedRelayV2Fallback_, a reconnect that comes through here dials v1
  // directly for as long as the flag stays set, and does not spend another v2 time limit first.
  if (config_.backend != QUICRelayReceiverBackend::orderedStream && preferRelayV2_ && !tried) {
    startConnectionV2(reason);
  } else {
    startConnectionV1(reason);
  }
}

// Raising the generation is what retires the previous attempt. Dial results, state changes, timers
// and auth replies carry the number they were started under and stop when it no longer matches: a
// dial begun as 7 that completes when the current number is 8 is cancelled in dialFinished. A
// reason is counted only after the session has connected once, so failures before the first
// connection do not show up as reconnects.
std::int64_t QUICRelayReceiver::Impl::beginConnectionAttempt(std::optional<ProgrammeReconnectReason> reason) {
  std::lock_guard lock(mutex_);
  if (hasConnectedThisSession_ && reason) ++reconnectReasons_[*reason];
  return ++generation_;
}

// The order matters here. The generation goes up first, so the cancellation of the old path
// further down reaches a state handler whose number is stale and reports nothing. Media state is
// cleared before the new dial starts, so nothing from the new connection meets leftovers of the
// old. The dial handle is returned unstored: the caller must put it in path_ under the lock, or
// cancel it if the generation has moved on meanwhile.
QUICRelayReceiver::Impl::Dialling QUICRelayReceiver::Impl::beginDial(std::optional<ProgrammeReconnectReason> reason,
                                                                     std::uint8_t version,
                                                                     platform::quic::QuicTransportSettings settings,
                                                                     DialledHandler dialled) {
  const bool multiplexed = version == 2;
  const std::int64_t g = beginConnectionAttempt(reason);
  setState(QUICRelayReceiverState::connecting, std::nullopt);
  std::string host;
  std::uint16_t port = 0;
  std::string room;
  PlatformPath old;
  {
    std::lock_guard lock(mutex_);
    activeProtocolVersion_ = version;
    host = relayHost_;
    port = relayPort_;
    room = roomName_;
    old = std::exchange(path_, {});
    path_.multiplexed = multiplexed;
    bytesReceived_ = 0;
    framesReceived_ = 0;
    videoFramesDelivered_ = 0;
    hasReceivedRawRecord_ = false;
  }
  cancelPath(old);
  log_->info("Connecting to QUIC relay (v{}): {}:{} room={}", version, host, port, room);
  resetVideoState(false);
  // lastAudioSequence_ is kept on purpose. The reset marks continuity as pending, and the first
  // audio frame of the new connection is compared with that number to tell whether the programme
  // went on or started over.
  resetAudioAndFECState();
  const std::weak_ptr<Impl> weak = weak_from_this();
  // The weak reference keeps a pending dial from holding the receiver alive.
  auto dial = dialer_->dial(host, port, std::move(settings), [weak, g, multiplexed, dialled](auto result) {
    if (const auto self = weak.lock()) self->dialFinished(g, multiplexed, dialled, std::move(result));
  });
  return {g, std::move(dial)};
}

void QUICRelayReceiver::Impl::startConnectionV1(std::optional<ProgrammeReconnectReason> reason) {
  const bool keepAlive = config_.backend == QUICRelayReceiverBackend::orderedStream;
  auto [g, dial] = beginDial(reason, 1, relaySettings(false, keepAlive), &Impl::v1Dialled);
  {
    std::lock_guard lock(mutex_);
    if (generation_ == g) {
      path_.dial = dial;
      // A handle still set after this block belongs to an attempt that was overtaken while it was
      // dialling. Nothing in path_ refers to it, so it is cancelled below, outside the lock.
      dial.reset();
    }
  }
  if (dial) dial->cancel();
  scheduleV1ConnectionTimeout(g);
}

// One limit covers both dialling and authentication. The condition is tested when the timer is set
// and again when it fires, because the attempt may have failed, succeeded or been replaced at
// either point.
void QUICRelayReceiver::Impl::scheduleV1ConnectionTimeout(std::int64_t g) {
  // Reads fields guarded by mutex_, so call it with the lock held. The raw this is valid inside
  // the timer because the timer first locks its weak reference to the same receiver.
  const auto armed = [this, g] {
    return generation_ == g && programmeSceneActive_ &&
           (state_ == QUICRelayReceiverState::connecting || state_ == QUICRelayReceiverState::authenticating);
  };
  const double limit = QUICRelayReceiverDefaults::connectionTimeoutSeconds;
  std::lock_guard lock(mutex_);
  if (!armed()) return;
  // v1 and v2 share this one timer slot, so the earlier timer is cancelled before its handle is
  // overwritten.
  connectionTimeoutWorkItem_.cancel();
  connectionTimeoutWorkItem_ =
      net_.after(platform::durationFromSeconds(limit), [weak = weak_from_this(), armed, limit] {
        const auto self = weak.lock();
        if (!self) return;
        std::int64_t generation = 0;
        {
          std::lock_guard lock(self->mutex_);
          // `armed` reads the fields of the receiver it was made for.
          if (!armed()) return;
          generation = self->generation_;
        }
        self->log_->warn("QUIC relay connection timed out after {}s", seconds(limit));
        self->reportFailure(
            {QELTransportPath::relay, QELTransportFailureCategory::timedOut, "The media relay did not respond in time.",
             "Relay connection timed out after " + seconds(limit) + " seconds.", true},
            generation);
        self->attemptReconnect(generation, ProgrammeReconnectReason::setupTimeout);
      });
}

void QUICRelayReceiver::Impl::startConnectionV2(std::optional<ProgrammeReconnectReason> reason) {
  auto [g, dial] = beginDial(reason, 2, relaySettings(true, false), &Impl::v2Dialled);
  const double limit = QUICRelayReceiverDefaults::experimentalConnectionTimeoutSeconds;
  std::lock_guard lock(mutex_);
  if (generation_ != g) {
    // Another attempt took over between beginDial and this lock. The cancel is posted because
    // mutex_ is held here.
    net_.post([dial] { dial->cancel(); });
    return;
  }
  path_.dial = std::move(dial);
  connectionTimeoutWorkItem_.cancel();
  connectionTimeoutWorkItem_ = net_.after(platform::durationFromSeconds(limit), [weak = weak_from_this(), g] {
    if (const auto self = weak.lock()) self->v2Timeout(g);
  });
}

// Unlike the v1 limit, this one leads to v1 and not straight to a reconnect. The failure is
// reported first, while g is still current, since the fallback dial raises the generation.
void QUICRelayReceiver::Impl::v2Timeout(std::int64_t g) {
  const double limit = QUICRelayReceiverDefaults::experimentalConnectionTimeoutSeconds;
  {
    std::lock_guard lock(mutex_);
    if (generation_ != g ||
        (state_ != QUICRelayReceiverState::connecting && state_ != QUICRelayReceiverState::authenticating)) {
      return;
    }
  }
  log_->warn("QUIC relay v2 connection timed out after {}s", seconds(limit));
  reportFailure(
      {QELTransportPath::relay, QELTransportFailureCategory::timedOut, "The media relay did not respond in time.",
       "Relay v2 connection timed out after " + seconds(limit) + " seconds.", true},
      g);
  fallbackToV1("v2 timeout", g, ProgrammeReconnectReason::setupTimeout);
}

// --- dialled ------------------------------------------------------------------------

void QUICRelayReceiver::Impl::dialFinished(std::int64_t g, bool multiplexed, DialledHandler dialled,
                                           std::expected<ConnectionPtr, QuicError> result) {
  if (!isCurrent(g)) {
    // A connection that arrives for an outdated attempt was never stored in path_, so no later
    // cancelPath would reach it.
    if (result) (*result)->cancel();
    return;
  }
  if (!result) {
    connectionFailed(g, multiplexed, result.error());
    return;
  }
  std::invoke(dialled, *this, g, *result);
}

// Cancelled counts as a failure just as failed does. Cancellations made by the receiver itself
// stay silent because the generation is raised before the old path is cancelled, so isCurrent(g)
// is false by then.
void QUICRelayReceiver::Impl::installConnectionHandlers(const ConnectionPtr& connection, std::int64_t g,
                                                        bool multiplexed) {
  using platform::quic::QuicConnectionState;
  const std::weak_ptr<Impl> weak = weak_from_this();
  connection->setStateHandler([weak, g, multiplexed](QuicConnectionState state, const std::optional<QuicError>& error) {
    if (state != QuicConnectionState::failed && state != QuicConnectionState::cancelled) return;
    const auto self = weak.lock();
    if (!self || !self->isCurrent(g)) return;
    self->connectionFailed(g, multiplexed,
                           error.value_or(QuicError::make(QuicErrorKind::cancelled, "connection cancelled")));
  });
  if (!multiplexed) return;
  connection->setNewStreamHandler([weak, g](std::shared_ptr<platform::quic::QuicStream> stream) {
    const auto self = weak.lock();
    if (!self) {
      // With the receiver gone nobody will read this stream, so the relay is told to stop sending
      // on it.
      stream->stopSending(0);
      return;
    }
    self->handleIncomingStream(stream, g);
  });
  // The handler holds its own connection weakly; a strong reference would let the connection keep
  // itself alive through its handler.
  connection->receiveDatagram([weak, g, held = std::weak_ptr(connection)](auto datagram) {
    const auto self = weak.lock();
    const auto connection = held.lock();
    if (self && connection) self->handleGroupDatagram(g, std::move(datagram), connection);
  });
}

void QUICRelayReceiver::Impl::connectionFailed(std::int64_t g, bool multiplexed, const QuicError& error) {
  if (multiplexed) {
    log_->warn("QUIC relay v2 connection group failed: {}", error.description());
    fallbackToV1("v2 group failed", g, reconnectReason(error, g, true));
  } else {
    log_->error("QUIC connection failed: {}", error.description());
    attemptReconnect(g, reconnectReason(error, g, true));
  }
}

void QUICRelayReceiver::Impl::v1Dialled(std::int64_t g, const ConnectionPtr& connection) {
  auto stream = connection->openStream(true);
  if (!stream) {
    // The connection is not in path_ yet, so the next dial could not cancel it; it has to be
    // closed here.
    connection->cancel();
    connectionFailed(g, false, stream.error());
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (generation_ != g) return;
    path_.quic = connection;
    path_.stream = *stream;
    connectTime_ = clocks_.monotonicNow();
  }
  installConnectionHandlers(connection, g, false);
  log_->info("QUIC connection ready, authenticating");
  setState(QUICRelayReceiverState::authenticating, std::nullopt);
  sendAuthMessage(*stream, 1, g);
}

// The connection is stored and its handlers are set before the auth stream is opened. If opening
// fails, the v1 dial therefore finds the connection in path_ and cancels it, which is why there is
// no explicit cancel here as in v1Dialled.
void QUICRelayReceiver::Impl::v2Dialled(std::int64_t g, const ConnectionPtr& connection) {
  {
    std::lock_guard lock(mutex_);
    if (generation_ != g) return;
    path_.quic = connection;
  }
  installConnectionHandlers(connection, g, true);
  log_->info("QUIC relay v2 connection group ready, authenticating");
  auto stream = connection->openStream(true);
  if (!stream) {
    log_->warn("QUIC relay v2 auth stream extraction failed");
    reportFailure({QELTransportPath::relay, QELTransportFailureCategory::unreachable,
                   "The media relay could not open an authentication stream.",
                   "Relay v2 multiplex group was ready but auth stream extraction failed.", true},
                  g);
    fallbackToV1("v2 auth stream extraction failed", g, ProgrammeReconnectReason::authFailure);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    path_.stream = *stream;
    connectTime_ = clocks_.monotonicNow();
  }
  log_->info("QUIC relay v2 auth stream ready");
  setState(QUICRelayReceiverState::authenticating, std::nullopt);
  sendAuthMessage(*stream, 2, g);
}

// --- authentication -------------------------------------------------------------------

void QUICRelayReceiver::Impl::sendAuthMessage(const StreamPtr& stream, std::uint8_t version, std::int64_t g) {
  std::string token;
  std::string room;
  {
    std::lock_guard lock(mutex_);
    token = token_;
    room = roomName_;
  }
  auto message = native::build_relay_auth_message(version, token, room);
  if (!message) {
    // connect() refuses credentials the request cannot carry; a token
    // refreshed to such a length ends here, unsent.
    authFailed(version, g, version == 2 ? "v2 auth send failed" : "",
               QuicError::make(QuicErrorKind::invalidArgument, message.error().chain()));
    return;
  }
  log_->info("Sending auth: {} bytes (v{} protocol)", message->size(), version);
  const Clock::time_point started = clocks_.monotonicNow();
  const std::weak_ptr<Impl> weak = weak_from_this();
  stream->send(*message, false, [weak, stream, version, g, started](std::expected<void, QuicError> sent) {
    const auto self = weak.lock();
    if (!self || !self->isCurrent(g)) return;
    if (!sent) {
      self->log_->error("Failed to send auth: {}", sent.error().description());
      self->authFailed(version, g, "v2 auth send failed", sent.error());
      return;
    }
    self->log_->info("Auth message sent, waiting for response (v{})", version);
    // Exactly one byte is asked for. On v1 the records follow on this same stream, and whatever
    // comes after the reply byte must be left for readV1Stream.
    stream->receive(1, 1, [weak, stream, version, g, started](auto reply) {
      const auto self = weak.lock();
      if (self && self->isCurrent(g)) self->authReply(stream, version, g, started, std::move(reply));
    });
  });
}

// The reason text is used for v2 alone, where it goes into the fallback log line; for v1 it is
// ignored.
void QUICRelayReceiver::Impl::authFailed(std::uint8_t version, std::int64_t g, std::string reason,
                                         const QuicError& error) {
  const ProgrammeReconnectReason cause = reconnectReason(error, g, true);
  if (version == 2) {
    fallbackToV1(std::move(reason), g, cause);
  } else {
    attemptReconnect(g, cause);
  }
}

void QUICRelayReceiver::Impl::authReply(const StreamPtr& stream, std::uint8_t version, std::int64_t g,
                                        Clock::time_point started, std::expected<QuicReceived, QuicError> reply) {
  if (!reply) {
    log_->error("Auth response error: {}", reply.error().description());
    authFailed(version, g, "v2 auth response failed", reply.error());
    return;
  }
  // Anything but the single accepted byte counts as a rejection, including a stream that ends with
  // no bytes at all.
  if (reply->bytes.size() != 1 || reply->bytes[0] != native::kRelayAuthAccepted) {
    log_->error("QUIC relay auth rejected (v{})", version);
    reportFailure({QELTransportPath::relay, QELTransportFailureCategory::authenticationRejected,
                   "The media relay rejected this session. Reconnect to request a fresh token.",
                   "Relay authentication rejected protocol v" + std::to_string(version) + ".", true},
                  g);
    if (version == 2) {
      fallbackToV1("v2 auth rejected", g, ProgrammeReconnectReason::authFailure);
      return;
    }
    // The rejected connection is closed under a new generation: its later
    // failure must not re-dial with the token the relay refused. A network
    // path change may still re-dial.
    PlatformPath rejected;
    std::int64_t next = 0;
    {
      std::lock_guard lock(mutex_);
      if (generation_ != g) return;
      next = ++generation_;
      rejected = std::exchange(path_, {});
      connectionTimeoutWorkItem_.cancel();
    }
    cancelPath(rejected);
    setState(QUICRelayReceiverState::failed, next);
    return;
  }
  bool wasConnected = false;
  {
    std::lock_guard lock(mutex_);
    // The caller's isCurrent check was made before this lock was taken, so the generation is
    // compared again before session state changes.
    if (generation_ != g) return;
    timing_ = QUICPathTiming::make(path_.quic, started, clocks_);
    // The attempt count is cleared on accepted authentication, not on a completed dial, so a relay
    // that connects but never accepts does not reset it.
    reconnectAttempt_ = 0;
    wasConnected = std::exchange(hasConnectedThisSession_, true);
    connectionTimeoutWorkItem_.cancel();
  }
  log_->info("QUIC relay authenticated (v{})", version);
  clearKeyframeRequestThrottle();
  setState(QUICRelayReceiverState::connected, std::nullopt);
  if (version == 1) {
    if (isCurrent(g)) readV1Stream(stream, g);
  } else {
    watchV2AuthStream(stream, g);
  }
  // beginDial discarded the partly assembled video, so after a reconnect a new keyframe is
  // requested. The first connection of a session skips this.
  if (wasConnected) {
    net_.post([weak = weak_from_this(), g] {
      if (const auto self = weak.lock()) self->requestKeyframeIfDue("relay_reconnected", g);
    });
  }
}

// Bytes that arrive here are dropped; the read exists to notice the end of the stream. Each read
// without fin sets up the next one, while a fin or an error ends the watch and reconnects. It does
// not go through fallbackToV1, because v2 had already been accepted on this connection.
void QUICRelayReceiver::Impl::watchV2AuthStream(const StreamPtr& stream, std::int64_t g) {
  stream->receive(1, QUICRelayReceiverLimits::authWatchBytes,
                  [weak = weak_from_this(), stream, g](std::expected<QuicReceived, QuicError> received) {
                    const auto self = weak.lock();
                    if (!self || !self->isCurrent(g)) return;
                    if (received && !received->fin) {
                      self->watchV2AuthStream(stream, g);
                      return;
                    }
                    self->log_->warn("QUIC relay v2 auth stream closed; reconnecting");
                    ProgrammeReconnectReason reason = ProgrammeReconnectReason::streamClosed;
                    if (received) {
                      if (self->config_.programmeFeedback) {
                        self->reportFailure({QELTransportPath::relay, QELTransportFailureCategory::disconnected,
                                             "The media relay closed the subscription.", std::nullopt, true},
                                            g);
                      }
                    } else {
                      reason = self->reconnectReason(received.error(), g, self->config_.programmeFeedback);
                    }
                    self->attemptReconnect(g, reason);
                  });
}

// The flag is tested and set under one lock. When a timeout and a connection failure both arrive
// for the same g, the first starts the v1 dial, which raises the generation, and the second then
// returns at the generation check. If v2 is not preferred or the fallback was already used, this
// becomes an ordinary reconnect with the same cause.
void QUICRelayReceiver::Impl::fallbackToV1(std::string reason, std::int64_t g, ProgrammeReconnectReason cause) {
  bool fallBack = false;
  {
    std::lock_guard lock(mutex_);
    if (generation_ != g) return;
    if (preferRelayV2_ && !triedRelayV2Fallback_) {
      fallBack = true;
      triedRelayV2Fallback_ = true;
      connectionTimeoutWorkItem_.cancel();
    }
  }
  if (!fallBack) {
    attemptReconnect(g, cause);
    return;
  }
  log_->warn("Falling back to QUIC relay v1: {}", reason);
  // The v1 dial takes the v2 connection out and cancels it under its new
  // generation, so the cancellation reports nothing.
  startConnectionV1(cause);
}

}  // namespace qel::transport
