// The platform path's connections: version 1 is one QUIC connection whose
// one bidirectional stream carries the auth exchange and then every record;
// versions 2 and 3 are one connection (the "group") with an auth stream,
// then a new stream per record (2) or one persistent stream (3). A version
// that fails falls back to the next lower one; version 1 failing goes to
// the reconnect with backoff.
//
// Every step is a coroutine on the network loop holding the transport
// weakly: after each wait it takes the transport again and goes on only
// while the attempt's generation is current.
#include <limits>

#include "common/quic_awaitables.hpp"
#include "common/relay_auth.hpp"
#include "transport/relay/quic_relay_transport.hpp"

namespace qel::transport {

using platform::quic::QuicConnection;
using platform::quic::QuicError;
using platform::quic::QuicStream;

namespace {

constexpr double kVersion2ConnectTimeoutSeconds = 2.0;
constexpr std::size_t kMaxAuthField = std::numeric_limits<std::uint16_t>::max();

// Our side of a stream we will not send on again is finished, and what the
// relay sends on it (no more than its own end) is read away: only then does
// the QUIC layer forget the stream.
void releaseStream(const std::shared_ptr<QuicStream>& stream, bool finishSending) {
  if (finishSending) stream->send({}, true, [](std::expected<void, QuicError>) {});
  stream->receive(1, 4096, [](std::expected<platform::quic::QuicReceived, QuicError>) {});
}

}  // namespace

platform::quic::QuicTransportSettings quicRelayTransportSettings(std::uint8_t version) {
  platform::quic::QuicTransportSettings settings;
  settings.idleTimeout = std::chrono::seconds(120);
  settings.keepAliveInterval.reset();  // none: a relay gone silently is noticed at the idle timeout
  settings.handshakeTimeout = std::chrono::seconds(10);
  settings.initialMaxData = 16'777'216;
  settings.maxConnectionWindow = 16'777'216;
  settings.initialMaxStreamData = 4'194'304;
  settings.maxStreamWindow = 4'194'304;
  settings.maxUdpPayloadSize = 1452;
  // Media over paths that lose packets at random, as the native libraries
  // send it: BBR keeps the rate that Cubic would halve at every loss.
  settings.congestionControl = platform::quic::QuicCongestionControl::bbr;
  if (version == 1) {
    // The relay opens nothing towards a version-1 publisher and sends no
    // datagrams it would read.
    settings.maxStreamsBidi = 0;
    settings.maxStreamsUni = 0;
    settings.maxDatagramFrameSize = 0;
  } else {
    settings.maxStreamsBidi = 16;
    settings.maxStreamsUni = std::uint64_t{1} << 40;
    settings.maxDatagramFrameSize = 1200;
    settings.datagramReceiveBufferBytes = 65'536;
  }
  return settings;
}

// --- starting an attempt ------------------------------------------------------

void QUICRelayTransport::startConnectionV1() {
  // A new attempt replaces the last one's objects: cancelled, not left
  // running beside it.
  teardownPlatformObjects();
  const std::int64_t generation = beginPlatformAttempt(1);
  if (refuseUnencodableAuth(generation)) return;
  spawnAttemptTask(
      [weak = weak_from_this(), dialer = dialer_, generation] { return runAttempt(weak, dialer, 1, generation); });
}

void QUICRelayTransport::startConnectionV2(std::uint8_t version) {
  teardownPlatformObjects();
  const std::int64_t generation = beginPlatformAttempt(version);
  if (refuseUnencodableAuth(generation)) return;
  spawnAttemptTask([weak = weak_from_this(), dialer = dialer_, version, generation] {
    return runAttempt(weak, dialer, version, generation);
  });
  scheduleV2ConnectionTimeout(version, generation);
}

std::int64_t QUICRelayTransport::beginPlatformAttempt(std::uint8_t version) {
  const std::int64_t generation = beginAttempt(/*cancelStartTimer=*/version == 1);
  RelayAddress address;
  {
    const std::lock_guard lock(lock_);
    address = relayAddressLocked();
    resetSendStateLocked(version);
    groupActive_ = false;
  }
  heartbeatCount_ = 0;
  logger_->info("Connecting to QUIC relay (v{}): {}:{} room={}", version, address.host, address.port, address.room);
  return generation;
}

// The auth request's lengths are u16: a longer token or room name cannot
// be sent, and no version would take it, so the attempt fails at once
// instead of falling back or retrying.
bool QUICRelayTransport::refuseUnencodableAuth(std::int64_t generation) {
  bool tokenTooLong = false;
  bool roomTooLong = false;
  {
    const std::lock_guard lock(lock_);
    if (connectionGeneration_ != generation) return true;
    tokenTooLong = token_.size() > kMaxAuthField;
    roomTooLong = roomName_.size() > kMaxAuthField;
    if (!tokenTooLong && !roomTooLong) return false;
    ++connectionGeneration_;
    connectionTimeoutWorkItem_.cancel();
  }
  logger_->error("QUIC relay auth request cannot be built: {}",
                 tokenTooLong ? "invalid token length" : "invalid room name length");
  setStateSerialized(QUICRelayState::failed);
  return true;
}

void QUICRelayTransport::spawnAttemptTask(std::function<asio::awaitable<void>()> body) {
  std::erase_if(attemptTasks_, [](const platform::Task<void>& task) { return task.isDone(); });
  attemptTasks_.push_back(platform::spawn(*loop_, std::move(body)));
}

// --- the attempt ------------------------------------------------------------------

asio::awaitable<void> QUICRelayTransport::runAttempt(std::weak_ptr<QUICRelayTransport> weak,
                                                     std::shared_ptr<QUICRelayDialer> dialer, std::uint8_t version,
                                                     std::int64_t generation) {
  std::string host;
  std::uint16_t port = 0;
  {
    const auto self = weak.lock();
    if (!self) co_return;
    const std::lock_guard lock(self->lock_);
    host = self->relayHost_;
    port = self->relayPort_;
  }
  auto dialed = co_await dialer->dial(host, port, quicRelayTransportSettings(version));
  std::shared_ptr<QuicConnection> connection;
  {
    const auto self = weak.lock();
    if (!self || !self->isCurrent(generation)) {
      if (dialed) (*dialed)->cancel();
      co_return;
    }
    if (!dialed) {
      self->connectionFailed(version, dialed.error(), generation);
      co_return;
    }
    connection = *dialed;
    self->adoptConnection(connection, version, generation);
  }
  auto opened = co_await native::openStream(connection, true);
  std::shared_ptr<QuicStream> stream;
  {
    const auto self = weak.lock();
    if (!self || !self->isCurrent(generation)) co_return;
    if (!opened) {
      if (version == 1) {
        self->connectionFailed(version, opened.error().description(), generation);
      } else {
        self->logger_->warn("QUIC relay v{} auth stream failed: {}", version, opened.error().description());
        self->versionFailed(version, "auth stream failed", generation);
      }
      co_return;
    }
    stream = *opened;
    self->authStream_ = stream;
    if (version != 1) {
      {
        const std::lock_guard lock(self->lock_);
        self->connectTime_ = self->loop_->clocks().monotonicNow();
      }
      self->logger_->info("QUIC relay v{} auth stream ready", version);
    }
  }
  co_await sendAuthMessage(weak, stream, version, generation);
}

void QUICRelayTransport::adoptConnection(const std::shared_ptr<QuicConnection>& connection, std::uint8_t version,
                                         std::int64_t generation) {
  connection_ = connection;
  // The relay's streams towards a publisher carry nothing it reads: refused
  // at once, so they do not pile up unread.
  connection->setNewStreamHandler([](std::shared_ptr<QuicStream> stream) {
    stream->stopSending(0);
    if (stream->isBidirectional()) stream->reset(0);
  });
  spawnAttemptTask([weak = weak_from_this(), connection, version, generation] {
    return watchConnection(weak, connection, version, generation);
  });
  if (version == 1) {
    {
      const std::lock_guard lock(lock_);
      connectTime_ = loop_->clocks().monotonicNow();
    }
    logger_->info("QUIC connection ready, authenticating");
    return;
  }
  {
    const std::lock_guard lock(lock_);
    groupActive_ = true;
  }
  spawnAttemptTask(
      [weak = weak_from_this(), connection, generation] { return drainDatagrams(weak, connection, generation); });
  logger_->info("QUIC relay v{} connection group ready, authenticating", version);
}

asio::awaitable<void> QUICRelayTransport::watchConnection(std::weak_ptr<QUICRelayTransport> weak,
                                                          std::shared_ptr<QuicConnection> connection,
                                                          std::uint8_t version, std::int64_t generation) {
  const QuicError error = co_await native::waitClosed(connection);
  const auto self = weak.lock();
  if (!self || !self->isCurrent(generation)) co_return;
  if (connection->state() == platform::quic::QuicConnectionState::cancelled) {
    // Cancelled under the current generation: nobody tore it down on
    // purpose, so the connection is simply gone.
    if (version == 1) self->setStateSerialized(QUICRelayState::disconnected);
    co_return;
  }
  self->connectionFailed(version, error.description(), generation);
}

void QUICRelayTransport::connectionFailed(std::uint8_t version, const std::string& error, std::int64_t generation) {
  if (version != 1) {
    logger_->warn("QUIC relay v{} connection group failed: {}", version, error);
    versionFailed(version, "group failed", generation);
    return;
  }
  double elapsed = 0;
  std::uint64_t frames = 0;
  {
    const std::lock_guard lock(lock_);
    if (connectTime_) {
      elapsed = std::chrono::duration<double>(loop_->clocks().monotonicNow() - *connectTime_).count();
    }
    frames = framesSent_;
  }
  logger_->error("QUIC connection failed after {:.2f}s ({} frames sent): {}", elapsed, frames, error);
  attemptReconnectWithBackoff();
}

void QUICRelayTransport::versionFailed(std::uint8_t version, const std::string& what, std::int64_t generation) {
  switch (version) {
    case 3: fallbackToV2("v3 " + what, generation); return;
    case 2: fallbackToV1("v2 " + what, generation); return;
    default: attemptReconnectWithBackoff(); return;
  }
}

void QUICRelayTransport::scheduleV2ConnectionTimeout(std::uint8_t version, std::int64_t generation) {
  auto timer = loop_->after(platform::durationFromSeconds(kVersion2ConnectTimeoutSeconds), [weak = weak_from_this(),
                                                                                            version, generation] {
    const auto self = weak.lock();
    if (!self) return;
    {
      const std::lock_guard lock(self->lock_);
      if (self->connectionGeneration_ != generation || self->activeRelayVersion_ != version) return;
      if (self->state_ != QUICRelayState::connecting && self->state_ != QUICRelayState::authenticating) return;
    }
    self->logger_->warn("QUIC relay v{} connection timed out after {:.1f}s", version, kVersion2ConnectTimeoutSeconds);
    self->versionFailed(version, "timeout", generation);
  });
  const std::lock_guard lock(lock_);
  connectionTimeoutWorkItem_ = std::move(timer);
}

// --- authentication ---------------------------------------------------------------

asio::awaitable<void> QUICRelayTransport::sendAuthMessage(std::weak_ptr<QUICRelayTransport> weak,
                                                          std::shared_ptr<QuicStream> stream, std::uint8_t version,
                                                          std::int64_t generation) {
  std::vector<std::uint8_t> message;
  {
    const auto self = weak.lock();
    if (!self || !self->isCurrent(generation)) co_return;
    self->setStateSerialized(QUICRelayState::authenticating);
    std::string token;
    std::string room;
    {
      const std::lock_guard lock(self->lock_);
      token = self->token_;
      room = self->roomName_;
    }
    // The lengths were checked when the attempt started.
    message = native::build_relay_auth_message(version, token, room).value();
    self->logger_->info("Sending auth message: {} bytes (v{} protocol)", message.size(), version);
  }
  auto sent = co_await native::sendAll(stream, message, false);
  {
    const auto self = weak.lock();
    if (!self || !self->isCurrent(generation)) co_return;
    if (!sent) {
      self->logger_->error("Failed to send auth: {}", sent.error().description());
      self->versionFailed(version, "auth send failed", generation);
      co_return;
    }
    self->logger_->info("Auth message sent, waiting for response...");
  }
  auto reply = co_await native::receive(stream, 1, 1);
  const auto self = weak.lock();
  if (!self || !self->isCurrent(generation)) co_return;
  if (!reply) {
    self->logger_->error("Auth response error: {}", reply.error().description());
    self->versionFailed(version, "auth response failed", generation);
    co_return;
  }
  if (reply->bytes.size() == 1 && reply->bytes[0] == native::kRelayAuthAccepted) {
    self->authenticated(stream, version, generation);
    co_return;
  }
  // No byte (the stream ended), or another one: a rejection.
  self->logger_->error("QUIC relay auth rejected (v{})", version);
  if (version == 1) {
    self->rejectedV1(generation);
  } else {
    self->versionFailed(version, "auth rejected", generation);
  }
}

void QUICRelayTransport::authenticated(std::shared_ptr<QuicStream> stream, std::uint8_t version,
                                       std::int64_t generation) {
  logger_->info("QUIC relay authenticated (v{})", version);
  {
    const std::lock_guard lock(lock_);
    connectionTimeoutWorkItem_.cancel();
  }
  switch (version) {
    case 1:
      spawnAttemptTask(
          [weak = weak_from_this(), stream, generation] { return drainHeartbeat(weak, stream, generation); });
      sendWarmupBurst(stream, generation);
      return;
    case 2:
      releaseStream(stream, true);
      setStateSerialized(QUICRelayState::connected);
      return;
    default:
      releaseStream(stream, true);
      spawnAttemptTask([weak = weak_from_this(), generation] { return startPersistentMediaStream(weak, generation); });
      return;
  }
}

// A refused version-1 publisher is done: its connection goes under a new
// generation, so the relay closing it cannot reach the reconnect and dial
// again with the token just refused.
void QUICRelayTransport::rejectedV1(std::int64_t generation) {
  {
    const std::lock_guard lock(lock_);
    if (connectionGeneration_ != generation) return;
    ++connectionGeneration_;
  }
  teardownPlatformObjects();
  setStateSerialized(QUICRelayState::failed);
}

asio::awaitable<void> QUICRelayTransport::startPersistentMediaStream(std::weak_ptr<QUICRelayTransport> weak,
                                                                     std::int64_t generation) {
  std::shared_ptr<QuicConnection> connection;
  {
    const auto self = weak.lock();
    if (!self || !self->isCurrent(generation)) co_return;
    connection = self->connection_;
    if (!connection) {
      self->fallbackToV2("v3 media stream missing endpoint", generation);
      co_return;
    }
  }
  auto opened = co_await native::openStream(connection, true);
  std::shared_ptr<QuicStream> stream;
  {
    const auto self = weak.lock();
    if (!self || !self->isCurrent(generation)) co_return;
    if (!opened) {
      self->logger_->warn("QUIC relay v3 persistent media stream failed: {}", opened.error().description());
      self->fallbackToV2("v3 media stream failed", generation);
      co_return;
    }
    stream = *opened;
    self->persistentMediaStream_ = stream;
    {
      const std::lock_guard lock(self->lock_);
      self->persistentMediaReady_ = false;
    }
    self->logger_->info("QUIC relay v3 persistent media stream ready");
    // The relay answers nothing on it but its own end.
    releaseStream(stream, false);
  }
  const std::uint8_t sentinel[] = {native::kPersistentStreamSentinel};
  auto sent = co_await native::sendAll(stream, sentinel, false);
  const auto self = weak.lock();
  if (!self || !self->isCurrent(generation)) co_return;
  if (!sent) {
    self->logger_->warn("QUIC relay v3 sentinel send failed: {}", sent.error().description());
    stream->reset(0);
    self->fallbackToV2("v3 sentinel send failed", generation);
    co_return;
  }
  {
    const std::lock_guard lock(self->lock_);
    self->persistentMediaReady_ = true;
  }
  self->logger_->info("QUIC relay v3 persistent media stream armed");
  self->setStateSerialized(QUICRelayState::connected);
}

// --- fallback -------------------------------------------------------------------

void QUICRelayTransport::fallbackToV2(const std::string& reason, std::int64_t generation) {
  bool fallBack = false;
  {
    const std::lock_guard lock(lock_);
    if (connectionGeneration_ != generation) return;
    fallBack = preferRelayV2_ && !triedRelayV3Fallback_;
    if (fallBack) {
      triedRelayV3Fallback_ = true;
      activeRelayVersion_ = 2;
      pendingSends_ = 0;
      connectionTimeoutWorkItem_.cancel();
    }
  }
  if (!fallBack) {
    fallbackToV1(reason, generation);
    return;
  }
  logger_->warn("Falling back to QUIC relay publisher v2: {}", reason);
  teardownPlatformObjects();
  startConnectionV2(2);
}

void QUICRelayTransport::fallbackToV1(const std::string& reason, std::int64_t generation) {
  bool fallBack = false;
  {
    const std::lock_guard lock(lock_);
    if (connectionGeneration_ != generation) return;
    fallBack = preferRelayV2_ && !triedRelayV2Fallback_;
    if (fallBack) {
      triedRelayV2Fallback_ = true;
      activeRelayVersion_ = 1;
      pendingSends_ = 0;
      connectionTimeoutWorkItem_.cancel();
    }
  }
  if (!fallBack) {
    attemptReconnectWithBackoff();
    return;
  }
  logger_->warn("Falling back to QUIC relay publisher v1: {}", reason);
  teardownPlatformObjects();
  startConnectionV1();
}

}  // namespace qel::transport
