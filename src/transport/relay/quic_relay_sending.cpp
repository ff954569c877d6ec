// Sending: records are built once, with room for the length prefix in
// front, counted at hand-in on the caller's thread, and written on the
// network loop, where the QUIC objects live. The platform path keeps no
// queue: callers pace themselves with pendingSends().
//
// Also here: what the relay sends back (read and dropped), and the
// version-1 warm-up.
#include <limits>

#include "common/quic_awaitables.hpp"
#include "transport/relay/quic_relay_transport.hpp"
#include "transport/transport_defaults.hpp"
#include "transport/wire/transport_audio_packet.hpp"
#include "transport/wire/video_chunk_header.hpp"

namespace qel::transport {

using platform::quic::QuicError;
using platform::quic::QuicStream;

namespace {

// Every buffer handed to sendPrepared starts with this many reserved bytes, so the length can be
// filled in later without moving the record.
constexpr std::size_t kPrefix = 4;
constexpr int kLoggedSendErrors = 3;
// Consecutive failures, not a total: one completion without an error sets the run back to zero.
constexpr int kSendErrorLimit = 10;
constexpr int kWarmupFrameCount = 20;
constexpr std::uint8_t kWarmupRecordType = 0x05;

// Shared by all transports in the process. It counts only frames refused by the first state check
// in sendVideoFrame; a record that sendPrepared refuses or drops later is not added.
std::atomic<std::uint64_t> droppedVideoFrameCount{0};

// Writes the record's length, without the prefix itself, in big-endian order. A buffer of 304
// bytes holds a 300-byte record and gets 00 00 01 2C. The buffer must hold at least the four
// reserved bytes, or the subtraction wraps; callers also keep the record within 32 bits.
void writePrefix(std::vector<std::uint8_t>& buffer) {
  const auto length = static_cast<std::uint32_t>(buffer.size() - kPrefix);
  buffer[0] = static_cast<std::uint8_t>(length >> 24);
  buffer[1] = static_cast<std::uint8_t>(length >> 16);
  buffer[2] = static_cast<std::uint8_t>(length >> 8);
  buffer[3] = static_cast<std::uint8_t>(length);
}

}  // namespace

std::uint64_t QUICRelayTransport::droppedVideoFrames() { return droppedVideoFrameCount.load(); }

// --- public sends ---------------------------------------------------------------

void QUICRelayTransport::sendVideoFrame(std::span<const std::uint8_t> data, bool isKeyFrame, std::uint64_t timestamp,
                                        std::uint32_t frameId) {
  // Checked before the frame is copied, so a stream of frames during an outage costs no
  // allocation. The state may still change afterwards, so sendPrepared checks it again under the
  // lock.
  if (const QUICRelayState current = state(); current != QUICRelayState::connected) {
    const std::uint64_t count = droppedVideoFrameCount.fetch_add(1) + 1;
    // Logs drops 1 to 5, then 100, 200 and so on, so a long outage at frame rate does not flood
    // the log.
    if (count <= 5 || count % 100 == 0) {
      logger_->warn("[QUIC relay] sendVideoFrame DROPPED #{}: state={}", count, platform::toWire(current));
    }
    return;
  }
  // Header and payload together must fit the 32-bit prefix, so the header's size is taken off the
  // limit instead of added to the payload's, which could overflow.
  if (data.size() > std::numeric_limits<std::uint32_t>::max() - videoChunkHeaderSize) return;
  std::vector<std::uint8_t> buffer(kPrefix + videoChunkHeaderSize + data.size());
  // The whole frame travels as one record: nothing is split here, whatever its size. Header and
  // payload are written directly behind the reserved prefix, which saves a second copy.
  video_chunk_write_packet(buffer.data() + kPrefix, buffer.size() - kPrefix, frameId, 0, 1, isKeyFrame ? 1 : 0, 0,
                           timestamp, static_cast<std::uint32_t>(data.size()), data.data(), data.size());
  sendPrepared(std::move(buffer));
}

void QUICRelayTransport::sendAudioFrame(std::span<const std::uint8_t> data, std::uint64_t timestamp,
                                        std::uint32_t sequenceNumber) {
  if (state() != QUICRelayState::connected) return;
  // No packet for an empty payload or one of 50,000 bytes or more.
  const auto packet = TransportAudioPacket::encode(sequenceNumber, timestamp, data, std::nullopt);
  if (packet) sendRawPacket(*packet);
}

// The record is 0x04, the sub type, then the data. There is no state check here because
// sendPrepared makes it. True means the record was accepted for sending, not that it reached the
// relay.
bool QUICRelayTransport::sendSideband(std::uint8_t subType, std::span<const std::uint8_t> data) {
  if (data.size() > std::numeric_limits<std::uint32_t>::max() - 2) return false;
  std::vector<std::uint8_t> buffer;
  // The full size is reserved first, so the appends below never reallocate.
  buffer.reserve(kPrefix + 2 + data.size());
  buffer.resize(kPrefix);
  buffer.push_back(0x04);
  buffer.push_back(subType);
  buffer.insert(buffer.end(), data.begin(), data.end());
  return sendPrepared(std::move(buffer));
}

bool QUICRelayTransport::sendRawFrame(std::span<const std::uint8_t> record) {
  if (state() != QUICRelayState::connected) return false;
  return sendRawPacket(record);
}

// Copies the record behind an empty prefix, so the caller may reuse its memory as soon as this
// returns. The state is left to sendPrepared; callers that check it first merely avoid the copy.
bool QUICRelayTransport::sendRawPacket(std::span<const std::uint8_t> record) {
  if (record.size() > std::numeric_limits<std::uint32_t>::max()) return false;
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kPrefix + record.size());
  buffer.resize(kPrefix);
  buffer.insert(buffer.end(), record.begin(), record.end());
  return sendPrepared(std::move(buffer));
}

bool QUICRelayTransport::sendRawPacketIfConnected(std::span<const std::uint8_t> record) {
  if (state() != QUICRelayState::connected) return false;
  return sendRawPacket(record);
}

// Cut to 32 bits, so compare it for equality only. The checks inside the transport use the full
// 64-bit value.
std::uint32_t QUICRelayTransport::connectionGeneration() const {
  const std::lock_guard lock(lock_);
  return static_cast<std::uint32_t>(connectionGeneration_);
}

// `buffer`: four bytes for the prefix, then the record.
bool QUICRelayTransport::sendPrepared(std::vector<std::uint8_t> buffer) {
  const std::span<const std::uint8_t> record(buffer.data() + kPrefix, buffer.size() - kPrefix);
  std::unique_lock lock(lock_);
  // The check that decides: it shares one lock with the counters and the generation below, so an
  // accepted record belongs to the attempt that was connected at that moment.
  if (state_ != QUICRelayState::connected) return false;
  if (nativeRelayActive_) {
    // An empty result means the native path did not take the record, and the platform path goes on
    // with it. The lock must still be held then, because the counters below need it and unlock()
    // throws on a lock that is not owned.
    if (auto sent = sendNative(record, lock)) return *sent;
  }
  // Without an active group the record goes on the version-1 stream. With one, version 3 uses the
  // persistent stream and any other version opens a stream per record.
  const Carrier carrier =
      !groupActive_ ? Carrier::v1Stream : (activeRelayVersion_ == 3 ? Carrier::v3Persistent : Carrier::v2OneShot);
  // Each increment needs exactly one completeFrameSend later, on every path including drops, or
  // callers that pace themselves with pendingSends() would see a backlog that never shrinks.
  ++pendingSends_;
  ++framesSent_;
  // A one-shot stream carries no prefix, since its end marks the end of the record. A 1,000-byte
  // record therefore counts as 1,000 bytes there and 1,004 on the other carriers.
  bytesSent_ += record.size() + (carrier == Carrier::v2OneShot ? 0 : kPrefix);
  const bool persistentReady = persistentMediaReady_;
  const std::int64_t generation = connectionGeneration_;
  // Released before completeFrameSend, which takes the same lock. Readiness and generation were
  // copied above because both may change from here on.
  lock.unlock();

  if (carrier == Carrier::v3Persistent && !persistentReady) {
    // Dropped, and counted as sent: the counters count hand-ins.
    completeFrameSend(std::nullopt, generation);
    return false;
  }
  // The record view stays valid after the move: moving a vector hands over its heap block, so the
  // view now points into the shared buffer. Building that buffer as a copy, and letting the old
  // one go, would break this.
  PlatformSend send{std::make_shared<std::vector<std::uint8_t>>(std::move(buffer)), videoSendFailureFromPacket(record),
                    generation};
  if (carrier != Carrier::v2OneShot) writePrefix(*send.buffer);
  // The task holds the transport weakly, so queued records do not keep it alive; if it is gone,
  // the record goes with it.
  loop_->post([weak = weak_from_this(), send = std::move(send), carrier]() mutable {
    if (const auto self = weak.lock()) self->writeRecord(std::move(send), carrier);
  });
  return true;
}

// --- writing on the loop ----------------------------------------------------------

void QUICRelayTransport::writeRecord(PlatformSend send, Carrier carrier) {
  if (!isCurrent(send.generation)) {
    // Its attempt is gone, and with it the stream it was meant for.
    completeFrameSend(std::nullopt, send.generation);
    return;
  }
  if (carrier == Carrier::v2OneShot) {
    sendOneShot(std::move(send));
    return;
  }
  // Looked up here and not at hand-in, because the streams belong to the loop. A missing stream
  // settles the record as a drop, not as a send error.
  const std::shared_ptr<QuicStream> stream = carrier == Carrier::v1Stream ? authStream_ : persistentMediaStream_;
  if (!stream) {
    completeFrameSend(std::nullopt, send.generation);
    return;
  }
  stream->send(*send.buffer, false,
               [weak = weak_from_this(), failure = send.videoFailure,
                generation = send.generation](std::expected<void, QuicError> result) {
                 if (const auto self = weak.lock()) self->finishSend(failure, result, generation);
               });
}

// With no stream credit left, records A, B and C end up like this: A fails to open a stream,
// enters the backlog and starts the drain, while B and C line up behind it. Sending B directly
// once credit returns could overtake A.
void QUICRelayTransport::sendOneShot(PlatformSend send) {
  // Behind a record already waiting for credit, in order.
  if (!oneShotBacklog_.empty()) {
    oneShotBacklog_.push_back(std::move(send));
    return;
  }
  if (!connection_) {
    completeFrameSend(std::nullopt, send.generation);
    return;
  }
  auto opened = connection_->openStream(true);
  if (!opened && opened.error().kind == platform::quic::QuicErrorKind::streamLimit) {
    // No credit: the record waits for it and stays pending, never dropped.
    oneShotBacklog_.push_back(std::move(send));
    // One drain at a time: a second one would wait for its own stream and compete for the same
    // front record.
    if (!oneShotDrainRunning_) {
      oneShotDrainRunning_ = true;
      spawnAttemptTask([weak = weak_from_this()] { return drainOneShotBacklog(weak); });
    }
    return;
  }
  if (!opened) {
    // Any other failure to open counts as a send error and can lead to a reconnect; only missing
    // credit is waited out.
    finishSend(send.videoFailure, std::unexpected(opened.error()), send.generation);
    return;
  }
  writeOneShot(*opened, std::move(send));
}

void QUICRelayTransport::writeOneShot(const std::shared_ptr<QuicStream>& stream, PlatformSend send) {
  // Skips the reserved bytes, which were never filled in for this carrier.
  const std::span<const std::uint8_t> record(send.buffer->data() + kPrefix, send.buffer->size() - kPrefix);
  // The record and the end of the stream, and then nothing: the stream is
  // not reset afterwards (a reset would discard the record while it is
  // still being retransmitted), only forgotten once the relay has ended
  // its side too.
  stream->send(record, true,
               [weak = weak_from_this(), failure = send.videoFailure,
                generation = send.generation](std::expected<void, QuicError> result) {
                 if (const auto self = weak.lock()) self->finishSend(failure, result, generation);
               });
  stream->receive(1, 4096, [](std::expected<platform::quic::QuicReceived, QuicError>) {});
}

// Writes the backlog in order, one new stream per record. The transport is held only between
// waits, so a long wait for credit does not keep it alive; the connection is held throughout
// because the wait needs it.
asio::awaitable<void> QUICRelayTransport::drainOneShotBacklog(std::weak_ptr<QUICRelayTransport> weak) {
  while (true) {
    std::shared_ptr<platform::quic::QuicConnection> connection;
    {
      const auto self = weak.lock();
      if (!self) co_return;
      if (self->oneShotBacklog_.empty() || !self->connection_) {
        self->oneShotDrainRunning_ = false;
        co_return;
      }
      connection = self->connection_;
    }
    // The record stays at the front during this wait. That keeps the backlog non-empty, so
    // sendOneShot queues new records behind it instead of overtaking.
    auto opened = co_await native::openStream(connection, true);
    const auto self = weak.lock();
    // Everything is checked again because the wait may have outlived the transport, the connection
    // or the backlog. A stream opened on a replaced connection must not carry a record of the new
    // one.
    if (!self || self->connection_ != connection || self->oneShotBacklog_.empty()) {
      if (opened) (*opened)->reset(0);  // never written: nothing to lose
      if (self) self->oneShotDrainRunning_ = false;
      co_return;
    }
    PlatformSend send = std::move(self->oneShotBacklog_.front());
    self->oneShotBacklog_.pop_front();
    if (!opened) {
      // Only this record fails; the loop goes on with the next one.
      self->finishSend(send.videoFailure, std::unexpected(opened.error()), send.generation);
    } else {
      self->writeOneShot(*opened, std::move(send));
    }
  }
}

// Completion of a platform write: reports a lost video record to the handler, then settles the
// counters.
void QUICRelayTransport::finishSend(const std::optional<VideoSendFailure>& failure,
                                    const std::expected<void, QuicError>& result, std::int64_t generation) {
  if (!result && failure) {
    VideoSendFailedHandler handler;
    {
      const std::lock_guard lock(lock_);
      // Copied under the lock and called without it, so the handler may call back into the
      // transport. A failure from an older attempt is not reported.
      if (connectionGeneration_ == generation) handler = onVideoSendFailed_;
    }
    if (handler) {
      // Lets the handler ask later whether the attempt that lost the record is still the current
      // one; it also answers false once the transport is gone.
      const std::function<bool()> isCurrentAttempt = [weak = weak_from_this(), generation] {
        const auto self = weak.lock();
        return self && self->isCurrent(generation);
      };
      handler(*failure, isCurrentAttempt);
    }
  }
  completeFrameSend(result ? std::nullopt : std::optional<QuicError>(result.error()), generation);
}

void QUICRelayTransport::completeFrameSend(const std::optional<QuicError>& error, std::int64_t generation) {
  int errors = 0;
  {
    const std::lock_guard lock(lock_);
    // Lowered for older attempts too, before the generation is looked at. The floor of zero keeps
    // a late completion from making the count negative.
    pendingSends_ = std::max(pendingSends_ - 1, 0);
    if (!error) {
      sendErrorCount_ = 0;
      return;
    }
    // A send of an attempt that is gone says nothing about the current one.
    if (connectionGeneration_ != generation) return;
    errors = ++sendErrorCount_;
  }
  // Errors 1 to 3 are logged and 4 to 9 pass silently; the tenth in a row asks for a reconnect.
  if (errors <= kLoggedSendErrors) logger_->warn("[QUIC relay] Send error #{}: {}", errors, error->description());
  if (errors < kSendErrorLimit) return;
  // The attempt has failed: retried with backoff like any lost connection
  // (the owner acts on `failed`, never on a quiet `disconnected`).
  logger_->error("[QUIC relay] {} consecutive send errors -- reconnecting", errors);
  // Posted because this can run on a sender's thread, while reconnecting belongs to the loop. The
  // generation is checked again there, since another reconnect may have come first.
  loop_->post([weak = weak_from_this(), generation] {
    const auto self = weak.lock();
    if (!self || !self->isCurrent(generation)) return;
    self->attemptReconnectWithBackoff();
  });
}

// --- what the relay sends back ------------------------------------------------------

asio::awaitable<void> QUICRelayTransport::drainHeartbeat(std::weak_ptr<QUICRelayTransport> weak,
                                                         std::shared_ptr<QuicStream> stream, std::int64_t generation) {
  while (true) {
    auto received = co_await native::receive(stream, 1, 4096);
    const auto self = weak.lock();
    if (!self || !self->isCurrent(generation)) co_return;
    const QUICRelayState current = self->state();
    // Reading starts to matter before the connection is up, so authenticating counts as well; any
    // other state ends the loop.
    if (current != QUICRelayState::connected && current != QUICRelayState::authenticating) co_return;
    // A read error ends only this loop. It starts no reconnect; failed sends do that.
    if (!received) {
      self->logger_->warn("[QUIC relay] Heartbeat drain error (non-fatal): {}", received.error().description());
      co_return;
    }
    if (!received->bytes.empty()) {
      const std::uint64_t count = ++self->heartbeatCount_;
      // Logs reads 1 to 3, then every fiftieth. Reads are counted, not messages, as one read can
      // return part of a message or several.
      if (count <= 3 || count % 50 == 0) {
        self->logger_->info("[QUIC relay] Heartbeat drain: received {}B (total: {})", received->bytes.size(), count);
      }
    }
    if (received->fin) {
      self->logger_->info("[QUIC relay] Heartbeat drain: stream closed by relay");
      co_return;
    }
  }
}

asio::awaitable<void> QUICRelayTransport::drainDatagrams(std::weak_ptr<QUICRelayTransport> weak,
                                                         std::shared_ptr<platform::quic::QuicConnection> connection,
                                                         std::int64_t generation) {
  while (true) {
    auto datagram = co_await native::receiveDatagram(connection);
    const auto self = weak.lock();
    // A receive error ends the loop quietly, as does a newer attempt.
    if (!self || !self->isCurrent(generation) || !datagram) co_return;
    // Viewers' reverse records among them: the platform path reads none.
    if (!datagram->empty() && datagram->size() <= 4) {
      self->logger_->debug("QUIC relay v2 publisher datagram drain: {}B", datagram->size());
    }
  }
}

// --- version-1 warm-up ----------------------------------------------------------------

void QUICRelayTransport::sendWarmupBurst(std::shared_ptr<QuicStream> stream, std::int64_t generation) {
  constexpr std::size_t size = QUICRelayTransportDefaults::warmUpFrameBytes;
  std::vector<std::uint8_t> record(kPrefix + size, 0);
  // The upper two length bytes are fixed at zero, so the frame size must stay below 65,536. A size
  // of 1,200 would give 00 00 04 B0.
  record[0] = 0;
  record[1] = 0;
  record[2] = static_cast<std::uint8_t>(size >> 8);
  record[3] = static_cast<std::uint8_t>(size & 0xFF);
  record[kPrefix] = kWarmupRecordType;
  for (int i = 0; i < kWarmupFrameCount; ++i) {
    // Written straight to the stream, because sendPrepared refuses records until the state is
    // connected. These frames therefore appear in neither the pending count nor the send totals,
    // and a failure is only logged.
    stream->send(record, false, [weak = weak_from_this()](std::expected<void, QuicError> result) {
      const auto self = weak.lock();
      if (self && !result) self->logger_->warn("[QUIC relay] Warmup send error: {}", result.error().description());
    });
  }
  logger_->info("QUIC relay warmup: sent {} padding frames ({}KB), waiting {}ms", kWarmupFrameCount, 23,
                QUICRelayTransportDefaults::warmUpDelay.count());
  // Of this attempt only: a timer left over from an abandoned attempt must
  // not mark a newer one connected.
  loop_->after(QUICRelayTransportDefaults::warmUpDelay, [weak = weak_from_this(), generation] {
    const auto self = weak.lock();
    // Only a transport still authenticating may move to connected, so a failure or stop during the
    // delay is not overwritten.
    if (!self || !self->isCurrent(generation) || self->state() != QUICRelayState::authenticating) return;
    self->logger_->info("QUIC relay warmup complete, connection ready");
    self->setStateSerialized(QUICRelayState::connected);
  });
}

}  // namespace qel::transport
