// The host's media leaving the direct path: whole video and audio frames,
// the audio parity that follows every group of four, raw packets on the
// primary stream, and video packets on the carrier their frame chose (the
// primary stream or one media credit stream per packet).
//
// Backpressure is decided from the pending-send count alone: P-frames and
// late frames are shed, key frames always go out. Every send captures the
// lifecycle generation when it is handed in; its completion lowers the
// pending count whatever happens, but touches the error count, stops the
// path or reports a failed video send only while that generation is still
// current, so a dead connection's queued sends never act on a new one.
#include <algorithm>
#include <utility>

#include <spdlog/logger.h>

#include "platform/quic/quic_stream.hpp"
#include "transport/direct/quic_direct_transport.hpp"
#include "transport/wire/audio_parity_record.hpp"
#include "transport/wire/transport_audio_packet.hpp"
#include "transport/wire/video_chunk_header.hpp"

namespace qel::transport {

using platform::quic::QuicError;
using platform::quic::QuicStream;

namespace {

// Both count errors in a row, as finishMediaSend resets the count on success. For video and audio,
// errors 1 to 3 are logged, the fourth is silent and the fifth stops the path.
constexpr int kLoggedSendErrors = 3;
constexpr int kDisconnectSendErrors = 5;
constexpr std::size_t kCarrierTableLimit = 512;
constexpr std::size_t kLengthPrefix = 4;

// Most significant byte first: 300 becomes 00 00 01 2C.
void putRecordLength(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

// The 4-byte big-endian length, then the body: the primary stream's record.
std::vector<std::uint8_t> framedRecord(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> record(kLengthPrefix + body.size());
  putRecordLength(record.data(), static_cast<std::uint32_t>(body.size()));
  std::ranges::copy(body, record.begin() + kLengthPrefix);
  return record;
}

std::string sendErrorText(const QuicError& error) { return withoutPeerReason(error).description(); }

// Logs drops 1 to 5, then 100, 200 and so on, so a long overload does not flood the log.
bool isLoggedDrop(std::uint64_t drops) { return drops <= 5 || drops % 100 == 0; }

}  // namespace

// Call with lock_ held. Callers also copy the total under the lock and log after letting it go.
bool QUICDirectTransport::countDrop() { return isLoggedDrop(++backpressureDrops_); }

// --- the primary stream --------------------------------------------------------

void QUICDirectTransport::sendVideoFrame(std::span<const std::uint8_t> data, bool isKeyFrame, std::uint64_t timestamp,
                                         std::uint32_t frameId) {
  Stream stream;
  std::uint64_t generation = 0;
  {
    // A unique_lock, so that the drop path can let go of it before logging.
    std::unique_lock guard(lock_);
    if (state_ != QUICDirectState::connected || !quicStream_) return;
    // The limit itself already sheds: with a limit of 8, a P-frame is refused once 8 sends are
    // pending.
    if (!isKeyFrame && pendingSends_ >= maxPendingSends_) {
      const int pending = pendingSends_;
      const bool logged = countDrop();
      const std::uint64_t drops = backpressureDrops_;
      guard.unlock();
      if (logged) {
        logger_->warn("[QUIC P2P] Backpressure: dropped P-frame ({} sends pending, total drops: {})", pending, drops);
      }
      return;
    }
    // Raised before the network queue gets the frame, so frames still waiting in that queue count
    // as pending too. finishMediaSend takes it down again.
    ++pendingSends_;
    stream = quicStream_;
    generation = lifecycleGeneration_;
  }

  // Frames are not split: the whole frame is the video record's one chunk.
  const std::size_t bodyLength = videoChunkHeaderSize + data.size();
  // Shared with the queued task, because the caller's span need not outlive this call.
  auto record = std::make_shared<std::vector<std::uint8_t>>(kLengthPrefix + bodyLength);
  putRecordLength(record->data(), static_cast<std::uint32_t>(bodyLength));
  video_chunk_write_packet(record->data() + kLengthPrefix, bodyLength, frameId, 0, 1, isKeyFrame ? 1 : 0, 0, timestamp,
                           static_cast<std::uint32_t>(data.size()), data.data(), data.size());
  const std::size_t recordLength = record->size();
  onNetworkQueue([weak = weak_from_this(), stream, record, generation] {
    stream->send(*record, false, [weak, generation](std::expected<void, QuicError> sent) {
      if (const auto self = weak.lock()) {
        self->finishMediaSend(SendKind::video, generation, sent ? std::nullopt : std::optional(sent.error()));
      }
    });
  });
  std::lock_guard guard(lock_);
  // Counted at the hand-over: a send that fails later is not taken off again.
  ++framesSent_;
  bytesSent_ += recordLength;
}

void QUICDirectTransport::sendAudioFrame(std::span<const std::uint8_t> data, std::uint64_t timestamp,
                                         std::uint32_t sequenceNumber) {
  Stream stream;
  std::uint64_t generation = 0;
  {
    // Audio frames are not shed here and do not raise pendingSends_, which is why finishMediaSend
    // leaves that count alone for them.
    std::lock_guard guard(lock_);
    if (state_ != QUICDirectState::connected || !quicStream_) return;
    stream = quicStream_;
    generation = lifecycleGeneration_;
  }
  const auto packet = TransportAudioPacket::encode(sequenceNumber, timestamp, data);
  // A frame that cannot be encoded is neither sent nor put into the parity group.
  if (!packet) return;
  auto record = std::make_shared<std::vector<std::uint8_t>>(framedRecord(*packet));
  const std::size_t recordLength = record->size();
  onNetworkQueue([weak = weak_from_this(), stream, record, generation] {
    stream->send(*record, false, [weak, generation](std::expected<void, QuicError> sent) {
      if (const auto self = weak.lock()) {
        self->finishMediaSend(SendKind::audio, generation, sent ? std::nullopt : std::optional(sent.error()));
      }
    });
  });
  bool full = false;
  {
    std::lock_guard guard(lock_);
    ++framesSent_;
    bytesSent_ += recordLength;
    // Tested before the append: with a group size of 4, the frame that finds 3 entries is the
    // fourth and completes the group.
    full = std::cmp_greater_equal(fecBuffer_.size(), fecGroupSize_ - 1);
    fecBuffer_.push_back(FecEntry{sequenceNumber, timestamp, {data.begin(), data.end()}});
  }
  // Called after the lock is released, as flushAudioFEC takes it itself.
  if (full) flushAudioFEC();
}

void QUICDirectTransport::flushAudioFEC() {
  std::vector<FecEntry> group;
  Stream stream;
  {
    std::lock_guard guard(lock_);
    if (fecBuffer_.empty() || !quicStream_) {
      // With no stream to send on, the collected frames are discarded, so they cannot end up in a
      // later connection's parity.
      fecBuffer_.clear();
      return;
    }
    // Takes the whole group in one step under the lock, so two flushes cannot send the same frame
    // twice.
    group = std::exchange(fecBuffer_, {});
    stream = quicStream_;
  }
  // A group outgrows four frames only when another sender appended while
  // this one flushed; the record carries at most 255.
  if (group.size() > 255) group.resize(255);
  std::vector<std::span<const std::uint8_t>> payloads;
  payloads.reserve(group.size());
  // The payloads are views into group, which must stay unchanged until the parity is encoded.
  for (const FecEntry& entry : group) payloads.emplace_back(entry.data);
  const auto parity = AudioParityRecord::encode(group.front().seq, payloads);
  if (!parity) return;
  auto record = std::make_shared<std::vector<std::uint8_t>>(framedRecord(*parity));
  const std::size_t recordLength = record->size();
  // The completion does nothing, so a parity send counts neither as pending nor as an error.
  onNetworkQueue([stream, record] { stream->send(*record, false, [](std::expected<void, QuicError>) {}); });
  std::lock_guard guard(lock_);
  ++framesSent_;
  bytesSent_ += recordLength;
}

bool QUICDirectTransport::sendRawPacket(std::span<const std::uint8_t> packet) {
  const auto summary = peekVideoPacketHeader(packet);
  // Whatever does not read as a video packet, and everything a client sends, takes the primary
  // stream. Only a host's video packets have a carrier chosen.
  if (!summary || role_ == QUICDirectRole::client) return sendRawPersistent(packet, true);
  return sendRawVideoPacket(packet, *summary);
}

// Puts two bytes, 04 and the type, before the payload, so a 10-byte payload makes a 12-byte body,
// then sends it like any raw packet.
bool QUICDirectTransport::sendTypedPacket(std::uint8_t type, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> body;
  body.reserve(payload.size() + 2);
  body.push_back(0x04);
  body.push_back(type);
  body.insert(body.end(), payload.begin(), payload.end());
  return sendRawPacket(body);
}

// Returns true once the packet is queued, not once it is sent. The flag is false for video whose
// frame already has its carrier: shedding single packets here would leave holes in a frame that
// was accepted as a whole.
bool QUICDirectTransport::sendRawPersistent(std::span<const std::uint8_t> packet, bool enforceDroppableBackpressure) {
  Stream stream;
  std::uint64_t generation = 0;
  {
    std::unique_lock guard(lock_);
    if (state_ != QUICDirectState::connected || !quicStream_) return false;
    const int pending = pendingSends_;
    // Shed audio is neither counted as a drop nor logged, unlike the P-frame packets below.
    if (isDroppableTimedAudioPacket(packet, pending, maxPendingSends_)) return false;
    if (enforceDroppableBackpressure && isPFrameVideoPacket(packet) && pending >= maxPendingSends_) {
      const bool logged = countDrop();
      const std::uint64_t drops = backpressureDrops_;
      guard.unlock();
      if (logged) {
        logger_->warn("[QUIC P2P] Backpressure: dropped P-frame packet ({} sends pending, total drops: {})", pending,
                      drops);
      }
      return false;
    }
    ++pendingSends_;
    stream = quicStream_;
    generation = lifecycleGeneration_;
  }
  auto record = std::make_shared<std::vector<std::uint8_t>>(framedRecord(packet));
  const std::size_t recordLength = record->size();
  onNetworkQueue([weak = weak_from_this(), stream, record, generation] {
    // The completion keeps the record as well, because a failure is reported from the packet's own
    // bytes.
    stream->send(*record, false, [weak, record, generation](std::expected<void, QuicError> sent) {
      const auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard guard(self->lock_);
        // Lowered before the result or the generation is looked at, since each queued send raised
        // it once. The max keeps it from going negative if the count was set back while this send
        // was under way.
        self->pendingSends_ = std::max(self->pendingSends_ - 1, 0);
      }
      if (sent) return;
      self->logger_->warn("QUIC P2P raw send failed: {}", sendErrorText(sent.error()));
      // Skips the length prefix, so the report sees the packet as the caller handed it in. Errors
      // of raw sends do not touch sendErrorCount_.
      self->reportVideoSendFailure(std::span(*record).subspan(kLengthPrefix), generation);
    });
  });
  std::lock_guard guard(lock_);
  ++framesSent_;
  bytesSent_ += recordLength;
  return true;
}

// --- completions -----------------------------------------------------------------

void QUICDirectTransport::finishMediaSend(SendKind kind, std::uint64_t generation,
                                          const std::optional<QuicError>& error) {
  int errors = 0;
  {
    std::lock_guard guard(lock_);
    if (kind != SendKind::audio) pendingSends_ = std::max(pendingSends_ - 1, 0);
    // A send of a connection that is gone says nothing about the current one.
    if (generation != lifecycleGeneration_) return;
    if (!error) {
      // Video, audio and credit sends share this count, so a success of one kind also ends a run
      // of errors of another.
      sendErrorCount_ = 0;
      return;
    }
    errors = ++sendErrorCount_;
  }
  // From here on the lock is released: logging and stop() run without it.
  const std::string text = sendErrorText(*error);
  switch (kind) {
    case SendKind::video:
      if (errors <= kLoggedSendErrors) logger_->warn("[QUIC P2P] Video send error #{}: {}", errors, text);
      if (errors >= kDisconnectSendErrors) {
        logger_->error("[QUIC P2P] {} consecutive send errors -- disconnecting", errors);
        stop();
      }
      return;
    case SendKind::audio:
      if (errors <= kLoggedSendErrors) logger_->warn("[QUIC P2P] Audio send error #{}: {}", errors, text);
      if (errors >= kDisconnectSendErrors) stop();
      return;
    // A credit error raises the shared count but does not stop the path itself. A video or audio
    // error that follows can still be the one that reaches the limit.
    case SendKind::credit:
      if (errors <= kLoggedSendErrors) logger_->warn("[QUIC P2P] Credit stream video send error #{}: {}", errors, text);
      return;
  }
}

void QUICDirectTransport::reportVideoSendFailure(std::span<const std::uint8_t> packet, std::uint64_t generation) {
  const auto failure = videoSendFailureFromPacket(packet);
  if (!failure) return;
  {
    std::lock_guard guard(lock_);
    if (generation != lifecycleGeneration_) return;
  }
  if (!onVideoSendFailed) return;
  // The generation may change after the check above, since the lock is released before the
  // callback. The observer gets this test to ask again at the moment it acts; it holds the
  // transport weakly and answers false once that is gone.
  const std::function<bool()> isCurrent = [weak = weak_from_this(), generation] {
    const auto self = weak.lock();
    if (!self) return false;
    std::lock_guard guard(self->lock_);
    return self->lifecycleGeneration_ == generation;
  };
  onVideoSendFailed(*failure, isCurrent);
}

// --- frame-aware video ---------------------------------------------------------

QUICDirectMediaCarrier QUICDirectTransport::videoFrameCarrier(const QUICDirectVideoPacketSummary& info,
                                                              bool isKeyFrame) {
  std::lock_guard guard(lock_);
  // The carrier is chosen once, at the frame's first chunk, and looked up for the later ones, so a
  // change in load does not split a frame between carriers.
  if (const auto known = videoFrameCarriers_.find(info.frameId); known != videoFrameCarriers_.end()) {
    return known->second;
  }
  // Without its first chunk the frame's choice was never made: nothing to
  // keep it consistent with.
  if (info.chunkIndex != 0) return QUICDirectMediaCarrier::persistentStream;
  // Runs at 513 entries, as 512 is still allowed. It also forgets frames that are half sent, whose
  // remaining chunks then take the primary stream by the rule above.
  if (videoFrameCarriers_.size() > kCarrierTableLimit) videoFrameCarriers_.clear();
  // A credit stream carries one packet, so a frame of 12 chunks needs 12 credits waiting now. They
  // are not reserved: another frame may take them before this one's later chunks arrive.
  const bool credit = mediaCreditModeObserved_ && mediaCreditStreams_.size() >= info.totalChunks &&
                      pendingSends_ < maxPendingCreditSends_;
  QUICDirectMediaCarrier carrier = QUICDirectMediaCarrier::persistentStream;
  if (credit) {
    carrier = QUICDirectMediaCarrier::creditStream;
  } else if (!isKeyFrame && pendingSends_ >= maxPendingSends_) {
    // Stored for the frame like any other choice, so its later packets are dropped too, even if
    // the queue has drained by then.
    carrier = QUICDirectMediaCarrier::dropLate;
  }
  videoFrameCarriers_[info.frameId] = carrier;
  return carrier;
}

void QUICDirectTransport::removeFrameCarrierIfLast(const QUICDirectVideoPacketSummary& info) {
  // Chunks count from 0: of 5 chunks, index 3 leaves the entry in place and index 4 erases it. The
  // entry of a frame whose last chunk never comes stays until the table is cleared.
  if (info.chunkIndex + 1 < info.totalChunks) return;
  std::lock_guard guard(lock_);
  videoFrameCarriers_.erase(info.frameId);
}

bool QUICDirectTransport::sendRawVideoPacket(std::span<const std::uint8_t> packet,
                                             const QUICDirectVideoPacketSummary& info) {
  switch (videoFrameCarrier(info, info.isKeyFrame)) {
    case QUICDirectMediaCarrier::persistentStream: {
      // The choice was made for the whole frame, so the P-frame limit is not applied again to each
      // packet.
      const bool sent = sendRawPersistent(packet, false);
      removeFrameCarrierIfLast(info);
      return sent;
    }
    case QUICDirectMediaCarrier::creditStream:
      return sendRawOnMediaCreditStream(packet, info);
    case QUICDirectMediaCarrier::dropLate: {
      std::uint64_t drops = 0;
      bool logged = false;
      {
        std::lock_guard guard(lock_);
        // The count and the copy of the total share one lock, so the logged number belongs to this
        // drop.
        logged = countDrop();
        drops = backpressureDrops_;
      }
      if (logged) logger_->warn("[QUIC P2P] Dropped late P-frame packet (total drops: {})", drops);
      removeFrameCarrierIfLast(info);
      return false;
    }
  }
  return false;
}

bool QUICDirectTransport::sendRawOnMediaCreditStream(std::span<const std::uint8_t> packet,
                                                     const QUICDirectVideoPacketSummary& info) {
  Stream stream;
  std::uint64_t generation = 0;
  {
    std::unique_lock guard(lock_);
    if (state_ != QUICDirectState::connected) return false;
    // The credits seen when the carrier was chosen can be used up by now. The packet is then lost
    // and does not move to the primary stream.
    if (mediaCreditStreams_.empty()) {
      guard.unlock();
      removeFrameCarrierIfLast(info);
      return false;
    }
    if (pendingSends_ >= maxPendingCreditSends_) {
      const bool logged = countDrop();
      const std::uint64_t drops = backpressureDrops_;
      guard.unlock();
      if (logged) logger_->warn("[QUIC P2P] Credit stream send pressure: dropped P-frame packet ({} total drops)", drops);
      removeFrameCarrierIfLast(info);
      return false;
    }
    // Takes the credit that has waited longest, as addMediaCreditStream appends at the back. It is
    // gone from the queue for good, because each credit carries a single record.
    stream = std::move(mediaCreditStreams_.front());
    mediaCreditStreams_.pop_front();
    ++pendingSends_;
    ++framesSent_;
    bytesSent_ += packet.size();
    generation = lifecycleGeneration_;
  }
  // Has no length prefix, unlike records on the primary stream: the end of the stream marks the
  // end of the record. That is why bytesSent_ grew by the packet's size alone.
  auto body = std::make_shared<std::vector<std::uint8_t>>(packet.begin(), packet.end());
  onNetworkQueue([weak = weak_from_this(), stream, body, generation] {
    // The record and the end of the stream, and then nothing from this
    // side: the client ends the stream once it holds the record. Stopping
    // or resetting it here could discard the record while it is still being
    // retransmitted.
    stream->send(*body, true, [weak, weakStream = std::weak_ptr(stream), body,
                               generation](std::expected<void, QuicError> sent) {
      // The completion holds the transport and the stream weakly, so a send that is still under
      // way keeps neither of them alive through it.
      const auto self = weak.lock();
      if (!self) return;
      self->finishMediaSend(SendKind::credit, generation, sent ? std::nullopt : std::optional(sent.error()));
      if (sent) return;
      // Without a prefix to skip, the whole body is the packet.
      self->reportVideoSendFailure(*body, generation);
      // Nothing of it is on its way any more: only the receiving side is
      // left to end.
      if (const auto held = weakStream.lock()) held->stopSending(0);
    });
  });
  // Runs as soon as the last packet is queued, without waiting for its send to complete.
  removeFrameCarrierIfLast(info);
  return true;
}

}  // namespace qel::transport
