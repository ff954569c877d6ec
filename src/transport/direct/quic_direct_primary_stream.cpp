// The primary stream's read loop: records behind a 4-byte big-endian
// length, read with exact-length receives (4 bytes, then L), so that each
// receive holds at most one record and the loop keeps no buffer of its own.
// Exactly one receive is outstanding at a time; each completion first asks
// whether its stream is still the current primary stream of a connected
// path, and does nothing at all when it is not: that is how the loop of a
// stopped or replaced connection ends.
#include <spdlog/logger.h>

#include "platform/quic/quic_stream.hpp"
#include "transport/direct/quic_direct_transport.hpp"
#include "transport/quic_transport_error.hpp"

namespace qel::transport {

using platform::quic::QuicError;
using platform::quic::QuicReceived;
using platform::quic::QuicStream;

namespace {

QELTransportFailure classified(const QuicError& error) {
  return QELTransportFailure::classify(transportError(withoutPeerReason(error)), QELTransportPath::direct);
}

QELTransportFailure primaryStreamClosed() {
  return QELTransportFailure{.path = QELTransportPath::direct,
                             .category = QELTransportFailureCategory::disconnected,
                             .message = "The direct host connection closed.",
                             .technicalDetail = "The QUIC primary stream ended.",
                             .retryable = true};
}

}  // namespace

bool QUICDirectTransport::isCurrentPrimaryStream(const QuicStream* stream) const {
  std::lock_guard guard(lock_);
  return state_ == QUICDirectState::connected && quicStream_ != nullptr && quicStream_.get() == stream;
}

void QUICDirectTransport::readNextFrame(const std::shared_ptr<QuicStream>& stream) {
  if (!stream) return;
  stream->receive(4, 4, [weak = weak_from_this(), weakStream = std::weak_ptr(stream)](
                            std::expected<QuicReceived, QuicError> got) {
    auto self = weak.lock();
    auto stream = weakStream.lock();
    if (!self || !stream || !self->isCurrentPrimaryStream(stream.get())) return;
    if (!got) {
      if (self->logger_->should_log(spdlog::level::warn)) {
        self->logger_->warn("QUIC P2P receive error: {}", withoutPeerReason(got.error()).description());
      }
      self->reportFailure(classified(got.error()));
      self->setState(QUICDirectState::disconnected);
      return;
    }
    // The end of the stream wins over a header that came with it.
    if (got->fin) {
      self->reportFailure(primaryStreamClosed());
      self->setState(QUICDirectState::disconnected);
      return;
    }
    if (got->bytes.size() != 4) {
      self->readNextFrame(stream);
      return;
    }
    const std::uint32_t length = (std::uint32_t{got->bytes[0]} << 24) | (std::uint32_t{got->bytes[1]} << 16) |
                                 (std::uint32_t{got->bytes[2]} << 8) | std::uint32_t{got->bytes[3]};
    if (length == 0 || length > self->recordLengthLimit()) {
      self->logger_->error("Invalid frame length: {}", length);
      self->endPrimaryStream(stream, true);
      return;
    }
    self->readFrameBody(stream, length);
  });
}

void QUICDirectTransport::readFrameBody(const std::shared_ptr<QuicStream>& stream, std::uint32_t length) {
  if (!stream) return;
  stream->receive(length, length, [weak = weak_from_this(), weakStream = std::weak_ptr(stream), length](
                                      std::expected<QuicReceived, QuicError> got) {
    auto self = weak.lock();
    auto stream = weakStream.lock();
    if (!self || !stream || !self->isCurrentPrimaryStream(stream.get())) return;
    if (!got) {
      if (self->logger_->should_log(spdlog::level::warn)) {
        self->logger_->warn("QUIC P2P frame body read error: {}", withoutPeerReason(got.error()).description());
      }
      self->reportFailure(classified(got.error()));
      self->setState(QUICDirectState::disconnected);
      return;
    }
    if (got->bytes.size() != length) {
      self->logger_->warn("QUIC P2P primary stream ended with an incomplete frame");
      self->endPrimaryStream(stream, true);
      return;
    }
    const bool endOfStream = got->fin;
    self->deliverReceivedFrame(std::move(got->bytes), std::uint64_t{length} + 4);
    if (endOfStream) {
      self->setState(QUICDirectState::disconnected);
      return;
    }
    self->readNextFrame(stream);
  });
}

void QUICDirectTransport::endPrimaryStream(const std::shared_ptr<QuicStream>& stream, bool cancel) {
  if (cancel) {
    stream->reset(0);
    stream->stopSending(0);
  }
  setState(QUICDirectState::disconnected);
}

void QUICDirectTransport::deliverReceivedFrame(std::span<const std::uint8_t> record, std::uint64_t byteCount) {
  deliverReceivedFrame(std::vector<std::uint8_t>(record.begin(), record.end()), byteCount);
}

void QUICDirectTransport::deliverReceivedFrame(std::vector<std::uint8_t>&& record, std::uint64_t byteCount) {
  if (record.empty()) return;
  {
    std::lock_guard guard(lock_);
    ++framesReceived_;
    bytesReceived_ += byteCount;
  }
  if (onFrameReceived) onFrameReceived(QUICReceivedFrame{std::move(record)});
}

}  // namespace qel::transport
