// Reading relay records from every shape the relay connection takes (the v1
// stream, v2 datagrams, v2 one-shot and persistent streams, the native
// core) into the one record entry, which counts, publishes raw and
// dispatches by type.
//
// Bounds. A v1 length must be 1 to 16777215: anything else is a protocol
// error that ends the connection (the stream cannot be resynchronised
// without taking payload bytes for lengths). v2 streams keep the relay's
// bound of 16777241 bytes per record. The relay may open at most
// maxRelayStreams streams at once; unfinished one-shot records together may
// hold oneShotPendingBudget bytes, beyond which only the oldest unfinished
// one-shot stream is read on (so it can finish) and flow control holds the
// relay back: nothing is dropped.
#include <charconv>

#include "transport/receivers/relay/quic_relay_receiver_impl.hpp"

namespace qel::transport {
namespace {

using platform::quic::QuicError;
using platform::quic::QuicReceived;
using Form = native::RelayRecordReader::Form;

constexpr std::uint8_t kVideoChunk = 0x01;
constexpr std::uint8_t kAudioPacket = 0x02;
constexpr std::uint8_t kFECParity = 0x03;
constexpr std::uint8_t kSideband = 0x04;
constexpr std::uint8_t kOpusExtension = 0x08;

// The length the record reader refused, from its error text ("... length N").
std::uint64_t refusedLength(const native::NativeError& error) {
  const auto space = error.text.rfind(' ');
  std::uint64_t value = 0;
  if (space == std::string::npos) return value;
  const char* first = error.text.data() + space + 1;
  std::from_chars(first, error.text.data() + error.text.size(), value);
  return value;
}

}  // namespace

struct QUICRelayReceiver::Impl::InboundStream {
  StreamPtr stream;
  std::int64_t generation = 0;
  native::RelayRecordReader reader{Form::detect, QUICRelayReceiverLimits::v2RecordBound};
  std::uint64_t records = 0;
  std::size_t oneShotShare = 0;  // this stream's part of oneShotPendingBytes_
  bool paused = false;
  bool ended = false;
};

// --- the record entry ---------------------------------------------------------------------

void QUICRelayReceiver::Impl::handleRelayRecord(Bytes record, std::size_t byteCount) {
  if (record.empty()) return;
  {
    std::lock_guard lock(mutex_);
    ++framesReceived_;
    bytesReceived_ += byteCount;
    if (config_.frameDelivery == QUICRelayFrameDelivery::rawOnly && !hasReceivedRawRecord_ && path_.stream) {
      hasReceivedRawRecord_ = true;
      backoff_.connectedAt = clocks_.monotonicNow();
    }
  }
  const core::SharedBytes shared = core::makeSharedBytes(std::move(record));
  rawFrameReceived_.send(shared);
  if (config_.frameDelivery == QUICRelayFrameDelivery::programme) dispatchRelayRecord(shared);
  logRelayStatsIfDue();
}

void QUICRelayReceiver::Impl::dispatchRelayRecord(const core::SharedBytes& shared) {
  const Bytes& record = *shared;
  if (record.empty()) return;
  switch (record[0]) {
    case kVideoChunk:
      ++videoFramesSinceLog_;
      parseVideoFrame(record);
      break;
    case kAudioPacket:
      ++audioFramesSinceLog_;
      handleAudioRecord(record);
      break;
    case kFECParity: handleFECRecord(record); break;
    case kSideband: handleSidebandRecord(record); break;
    case kOpusExtension: handleOpusExtensionRecord(record); break;
    default: break;  // reverse records and unknown types: counted and published raw only
  }
}

void QUICRelayReceiver::Impl::logRelayStatsIfDue() {
  const auto now = clocks_.monotonicNow();
  if (now - lastStatsLog_ < QUICRelayReceiverLimits::statsInterval) return;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  {
    std::lock_guard lock(mutex_);
    frames = framesReceived_;
    bytes = bytesReceived_;
  }
  const std::string summary =
      config_.frameDelivery == QUICRelayFrameDelivery::rawOnly
          ? fmt::format("{} raw records", frames)
          : fmt::format("{} frames ({}v/{}a last 10s)", frames, videoFramesSinceLog_, audioFramesSinceLog_);
  log_->info("Relay stats: {}, {} bytes, {:.1f} Mbps", summary, bytes, throughputMbps());
  videoFramesSinceLog_ = 0;
  audioFramesSinceLog_ = 0;
  lastStatsLog_ = now;
}

// --- v2 datagrams and relay-opened streams ---------------------------------------------

void QUICRelayReceiver::Impl::handleGroupDatagram(std::int64_t g,
                                                  std::expected<platform::quic::QuicDatagram, QuicError> datagram,
                                                  const ConnectionPtr& connection) {
  // A failed receive means the connection ended; its state handler tells.
  if (!datagram || !isCurrent(g)) return;
  if (!datagram->empty()) {
    const std::size_t size = datagram->size();
    handleRelayRecord(std::move(*datagram), size);
  }
  if (!isCurrent(g)) return;
  connection->receiveDatagram([weak = weak_from_this(), g, held = std::weak_ptr(connection)](auto next) {
    const auto self = weak.lock();
    const auto connection = held.lock();
    if (self && connection) self->handleGroupDatagram(g, std::move(next), connection);
  });
}

void QUICRelayReceiver::Impl::handleIncomingStream(const StreamPtr& stream, std::int64_t g) {
  if (!isCurrent(g)) {
    stream->stopSending(0);
    return;
  }
  auto inbound = std::make_shared<InboundStream>();
  inbound->stream = stream;
  inbound->generation = g;
  readInbound(inbound);
}

void QUICRelayReceiver::Impl::readInbound(const std::shared_ptr<InboundStream>& inbound) {
  inbound->stream->receive(1, QUICRelayReceiverLimits::readBytes,
                           [weak = weak_from_this(), inbound](std::expected<QuicReceived, QuicError> received) {
                             if (const auto self = weak.lock()) {
                               self->inboundRead(inbound, std::move(received));
                             } else {
                               inbound->stream->stopSending(0);
                             }
                           });
}

void QUICRelayReceiver::Impl::inboundRead(const std::shared_ptr<InboundStream>& inbound,
                                          std::expected<QuicReceived, QuicError> received) {
  if (!isCurrent(inbound->generation)) {
    endInbound(inbound, true);
    return;
  }
  const Form form = inbound->reader.form();
  if (!received) {
    const std::string error = received.error().description();
    if (form == Form::detect) {
      log_->warn("QUIC relay v2 incoming stream read error: {}", error);
    } else if (form == Form::oneShot) {
      log_->warn("QUIC relay v2 one-shot stream read error: {}", error);
    } else {
      log_->warn("Persistent relay v2 video stream read error after {} frames: {}", inbound->records, error);
    }
    endInbound(inbound, true);
    return;
  }
  if (form == Form::detect && received->bytes.empty()) {
    if (received->fin) {
      endInbound(inbound, true);
    } else {
      readInbound(inbound);
    }
    return;
  }
  auto fed = inbound->reader.feed(received->bytes);
  if (form == Form::detect) {
    if (inbound->reader.form() == Form::persistent) {
      std::lock_guard lock(mutex_);
      bytesReceived_ += 1;  // the marker
    } else {
      unfinishedOneShots_.push_back(inbound);
    }
  }
  while (auto record = inbound->reader.next()) {
    const std::size_t size = record->size();
    handleRelayRecord(std::move(*record), size + 4);
    ++inbound->records;
    if (!isCurrent(inbound->generation)) {
      endInbound(inbound, true);
      return;
    }
  }
  if (!fed) {
    if (inbound->reader.form() == Form::persistent) {
      log_->warn("Invalid relay v2 persistent frame length: {} after {} frames", refusedLength(fed.error()),
                 inbound->records);
    } else {
      log_->warn("Relay v2 one-shot packet exceeded {} bytes", QUICRelayReceiverLimits::v2RecordBound);
    }
    endInbound(inbound, true);
    return;
  }
  if (inbound->reader.form() == Form::oneShot) shareOneShotBytes(*inbound, inbound->reader.pendingBytes());
  if (received->fin) {
    auto last = inbound->reader.finish();
    if (!last) {
      log_->warn("Persistent relay v2 video stream ended with {} trailing bytes after {} frames",
                 inbound->reader.pendingBytes(), inbound->records);
      endInbound(inbound, true);
      return;
    }
    if (*last) {
      const std::size_t size = (*last)->size();
      endInbound(inbound, false);
      handleRelayRecord(std::move(**last), size);
      return;
    }
    endInbound(inbound, false);
    return;
  }
  if (inbound->reader.form() == Form::oneShot && oneShotPendingBytes_ > QUICRelayReceiverLimits::oneShotPendingBudget &&
      unfinishedOneShots_.front().lock() != inbound) {
    inbound->paused = true;
    pausedOneShots_.push_back(inbound);
    return;
  }
  readInbound(inbound);
}

void QUICRelayReceiver::Impl::shareOneShotBytes(InboundStream& inbound, std::size_t pending) {
  oneShotPendingBytes_ = oneShotPendingBytes_ - inbound.oneShotShare + pending;
  inbound.oneShotShare = pending;
}

void QUICRelayReceiver::Impl::endInbound(const std::shared_ptr<InboundStream>& inbound, bool cancel) {
  if (inbound->ended) return;
  inbound->ended = true;
  shareOneShotBytes(*inbound, 0);
  std::erase_if(unfinishedOneShots_, [&](const std::weak_ptr<InboundStream>& held) {
    const auto other = held.lock();
    return !other || other == inbound;
  });
  // Ending a one-shot stream early releases it, and its stream credit
  // returns to the relay.
  if (cancel) inbound->stream->stopSending(0);
  resumePausedStreams();
}

void QUICRelayReceiver::Impl::resumePausedStreams() {
  const bool overBudget = oneShotPendingBytes_ > QUICRelayReceiverLimits::oneShotPendingBudget;
  std::shared_ptr<InboundStream> oldest;
  while (!unfinishedOneShots_.empty() && !(oldest = unfinishedOneShots_.front().lock()))
    unfinishedOneShots_.pop_front();
  std::deque<std::weak_ptr<InboundStream>> stillPaused;
  std::vector<std::shared_ptr<InboundStream>> resume;
  for (auto& held : pausedOneShots_) {
    const auto inbound = held.lock();
    if (!inbound || inbound->ended) continue;
    if (overBudget && inbound != oldest) {
      stillPaused.push_back(inbound);
    } else {
      inbound->paused = false;
      resume.push_back(inbound);
    }
  }
  pausedOneShots_ = std::move(stillPaused);
  for (const auto& inbound : resume) {
    if (isCurrent(inbound->generation)) {
      readInbound(inbound);
    } else {
      endInbound(inbound, true);
    }
  }
}

// --- v1 ---------------------------------------------------------------------------------------

void QUICRelayReceiver::Impl::readV1Stream(const StreamPtr& stream, std::int64_t g) {
  stream->receive(1, QUICRelayReceiverLimits::readBytes,
                  [weak = weak_from_this(), stream, g](std::expected<QuicReceived, QuicError> received) {
                    const auto self = weak.lock();
                    if (!self || !self->isCurrent(g)) return;
                    if (!received) {
                      const std::string error = received.error().description();
                      if (self->v1Reader_.pendingBytes() >= 4) {
                        self->log_->warn("QUIC relay frame body read error: {}", error);
                      } else {
                        self->log_->warn("QUIC relay receive error: {}", error);
                      }
                      self->attemptReconnect(g, self->reconnectReason(received.error(), g, true));
                      return;
                    }
                    // The piece is taken before the next read is issued: a
                    // read of bytes already buffered completes at once, and
                    // its piece must not overtake this one.
                    const bool bodyCompleted = self->processV1StreamChunk(received->bytes, received->fin, g);
                    if (!self->isCurrent(g)) return;
                    if (!received->fin) {
                      self->readV1Stream(stream, g);
                      return;
                    }
                    self->reportFailure(
                        {QELTransportPath::relay, QELTransportFailureCategory::disconnected,
                         "The media relay closed the connection.",
                         bodyCompleted ? "Relay v1 frame body completed." : "Relay v1 frame stream completed.", true},
                        g);
                    self->attemptReconnect(g, ProgrammeReconnectReason::streamClosed);
                  });
}

// Returns what the failure at the end of the stream reports: true when the
// piece ended exactly at the end of a record or inside a record's body.
bool QUICRelayReceiver::Impl::processV1StreamChunk(std::span<const std::uint8_t> piece, bool isComplete,
                                                   std::int64_t g) {
  if (piece.empty()) return v1Reader_.pendingBytes() >= 4;
  auto fed = v1Reader_.feed(piece);
  while (auto record = v1Reader_.next()) {
    if (!isCurrent(g)) return false;
    const std::size_t size = record->size();
    handleRelayRecord(std::move(*record), size + 4);
  }
  if (!fed) {
    const std::uint64_t length = refusedLength(fed.error());
    log_->error("Invalid frame length: {}", length);
    reportFailure({QELTransportPath::relay, QELTransportFailureCategory::disconnected,
                   "The media relay sent data that could not be read.",
                   "Invalid relay v1 frame length " + std::to_string(length) + ".", true},
                  g);
    attemptReconnect(g, ProgrammeReconnectReason::transportError);
    return false;
  }
  const std::size_t pending = v1Reader_.pendingBytes();
  if (pending == 0) return true;
  if (pending < 4) return false;
  if (pending == 4) return !isComplete;  // a lone length at the end stays unparsed
  return true;
}

}  // namespace qel::transport
