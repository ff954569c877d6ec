// The short-lived streams of a connected path besides the primary stream.
//
// Client: media credit streams. Each open stream is one credit: the client
// sends the marker 0xFD and keeps its side open; the host answers with one
// record and ends its side; the client delivers the record, ends the stream
// and opens another in its place.
//
// Host: every stream the client opens on the authenticated group is
// admitted against a budget (32 streams, 8 MiB), classified by its first
// chunk (a credit, a late authentication preface, a reverse message, or
// nothing it knows) and given 3.0 s to finish. The client bounds its own
// credits the same way (16 streams, 32 MiB).
//
// Every callback here first asks whether its stream is still tracked: a
// stream that was untracked (by its end, a deadline or stop()) is left
// alone.
#include <spdlog/logger.h>

#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_stream.hpp"
#include "transport/direct/quic_direct_options.hpp"
#include "transport/direct/quic_direct_stream_roles.hpp"
#include "transport/direct/quic_direct_transport.hpp"

namespace qel::transport {

using platform::quic::QuicError;
using platform::quic::QuicReceived;
using platform::quic::QuicStream;
using platform::quic::QuicStreamState;

namespace {

using Roles = QUICDirectStreamRoles;

// Measured from the latest scheduleIncomingCompletionDeadline call: a credit gets it once, when it
// is opened, while a reverse stream gets it at admission and again when its first chunk is
// accepted.
constexpr double kIncomingCompletionSeconds = 3.0;

std::string incomingErrorText(const std::optional<QuicError>& error) {
  return error ? withoutPeerReason(*error).description() : std::string();
}

}  // namespace

// Looks in both maps, so a callback need not know which role its stream has. The pointer serves
// only as a key and is not dereferenced. Takes lock_ itself.
bool QUICDirectTransport::isTrackedIncomingStream(const QuicStream* stream) const {
  std::lock_guard guard(lock_);
  return incomingStreams_.contains(stream) || mediaReceiveCreditStreams_.contains(stream);
}

// The media flag selects the budget that gets the stream's share back, so it has to match the one
// that admitted the stream: true for the client's credits, false for the streams a host admitted.
void QUICDirectTransport::untrackIncomingStream(const QuicStream* stream, bool media, bool cancelDeadline) {
  platform::TimerHandle deadline;
  {
    std::lock_guard guard(lock_);
    incomingStreams_.erase(stream);
    if (media) mediaReceiveCreditStreams_.erase(stream);
    if (cancelDeadline) {
      if (const auto found = incomingStreamDeadlines_.find(stream); found != incomingStreamDeadlines_.end()) {
        deadline = found->second;
        incomingStreamDeadlines_.erase(found);
      }
    }
    (media ? mediaIncomingBudget_ : reverseIncomingBudget_).release(stream);
  }
  // The handle was taken out under the lock but is cancelled after it, so cancel does not run with
  // lock_ held. When no deadline was found this is an empty handle.
  deadline.cancel();
}

void QUICDirectTransport::removeIncomingStream(const Stream& stream) { untrackIncomingStream(stream.get(), false, true); }

// The timer holds weak references only, so a pending deadline keeps neither the transport nor the
// stream alive.
void QUICDirectTransport::scheduleIncomingCompletionDeadline(Stream stream, bool media) {
  auto deadline = networkQueue_->after(
      deadlineInterval(kIncomingCompletionSeconds),
      [weak = weak_from_this(), weakStream = std::weak_ptr(stream), media] {
        const auto self = weak.lock();
        const auto stream = weakStream.lock();
        if (!self || !stream || !self->isTrackedIncomingStream(stream.get())) return;
        self->logger_->warn("[QUIC P2P] Incoming role stream completion timed out");
        // Untracked before it is abandoned, so that a state callback set off by abandoning finds
        // the stream gone and does nothing more.
        self->untrackIncomingStream(stream.get(), media, true);
        abandonDirectStream(stream);
      });
  platform::TimerHandle earlier;
  {
    std::lock_guard guard(lock_);
    // The subscript makes an empty handle when the stream had no deadline, and the exchange
    // returns whatever was there. A stream thus has one stored deadline at most, and scheduling
    // again restarts the full time.
    earlier = std::exchange(incomingStreamDeadlines_[stream.get()], deadline);
  }
  earlier.cancel();
}

// --- client: media credit streams ------------------------------------------------

void QUICDirectTransport::startMediaCreditStreamsIfNegotiated() { replenishMediaReceiveCreditStreams(); }

// Tops the client's credits up to mediaCreditTarget_. The shortfall is counted under the lock,
// while the streams are opened without it, because the steps below take lock_ again. It can be
// called at any time: in the wrong role or state, or without the peer's capability, it returns at
// once.
void QUICDirectTransport::replenishMediaReceiveCreditStreams() {
  Connection group;
  int missing = 0;
  {
    std::lock_guard guard(lock_);
    if (role_ != QUICDirectRole::client || state_ != QUICDirectState::connected || !connectionGroup_ ||
        !peerCapabilities_.contains(std::string(mediaCreditStreamCapability))) {
      return;
    }
    // The size is cast to int so that a surplus turns negative and does not wrap round: a target
    // of 4 with 5 tracked gives -1, and the loop below does not run.
    missing = mediaCreditTarget_ - static_cast<int>(mediaReceiveCreditStreams_.size());
    group = connectionGroup_;
  }
  for (int i = 0; i < missing; ++i) {
    // A group out of stream credit opens no credit now; the next record
    // that comes back opens it.
    auto opened = group->openStream(true);
    if (!opened) continue;
    Stream stream = std::move(*opened);
    bool admitted = false;
    {
      std::lock_guard guard(lock_);
      // The state is read again because the lock was let go while the stream was opened, and a
      // path stopped in between must not gain a tracked stream. The budget is asked last, so a
      // refusal for the state leaves nothing to release.
      admitted = state_ == QUICDirectState::connected && mediaIncomingBudget_.admit(stream.get());
      if (admitted) mediaReceiveCreditStreams_[stream.get()] = stream;
    }
    if (!admitted) {
      abandonDirectStream(stream);
      continue;
    }
    // The stream is already in the map at this point. The deadline, the state handler and the
    // marker's completion all ignore a stream they cannot find there.
    scheduleIncomingCompletionDeadline(stream, true);
    stream->setStateHandler([weak = weak_from_this(), weakStream = std::weak_ptr(stream)](
                                QuicStreamState state, const std::optional<QuicError>& error) {
      const auto self = weak.lock();
      const auto stream = weakStream.lock();
      if (!self || !stream || !self->isTrackedIncomingStream(stream.get())) return;
      if (state == QuicStreamState::failed) {
        self->logger_->warn("[QUIC P2P] Media credit stream failed: {}", incomingErrorText(error));
        self->dropMediaReceiveCreditStream(stream, true);
      } else if (state == QuicStreamState::cancelled) {
        // A cancelled stream is only untracked; replacements are opened after a failure or a
        // finished record.
        self->untrackMediaReceiveCreditStream(stream.get());
      }
    });
    openMediaReceiveCreditStream(stream);
  }
}

void QUICDirectTransport::openMediaReceiveCreditStream(Stream stream) {
  // Static, so the byte outlives this call however long the send takes.
  static constexpr std::uint8_t marker[] = {Roles::creditMarker};
  stream->send(marker, false,
               [weak = weak_from_this(), weakStream = std::weak_ptr(stream)](std::expected<void, QuicError> sent) {
                 const auto self = weak.lock();
                 const auto stream = weakStream.lock();
                 if (!self || !stream || !self->isTrackedIncomingStream(stream.get())) return;
                 if (!sent) {
                   self->logger_->warn("[QUIC P2P] Media credit marker send failed: {}", incomingErrorText(sent.error()));
                   self->dropMediaReceiveCreditStream(stream, true);
                   return;
                 }
                 // Reading starts only after the marker was sent, with no chunks and a total of
                 // zero.
                 self->readMediaReceiveCreditStream(stream, {}, 0);
               });
}

// Each call makes one receive and hands the chunks and their running total to the next, so a
// half-read record lives in the callback's captures and not in the transport. The chain ends at
// the end of the stream, on an error, on a refused budget, or once the stream is no longer
// tracked.
void QUICDirectTransport::readMediaReceiveCreditStream(Stream stream, std::vector<std::vector<std::uint8_t>> chunks,
                                                       std::size_t totalBytes) {
  stream->receive(1, Roles::receiveLimit,
                  [weak = weak_from_this(), weakStream = std::weak_ptr(stream), chunks = std::move(chunks),
                   totalBytes](std::expected<QuicReceived, QuicError> got) mutable {
                    const auto self = weak.lock();
                    const auto stream = weakStream.lock();
                    if (!self || !stream || !self->isTrackedIncomingStream(stream.get())) return;
                    if (!got) {
                      self->logger_->warn("[QUIC P2P] Media credit stream receive error: {}", incomingErrorText(got.error()));
                      self->dropMediaReceiveCreditStream(stream, true);
                      return;
                    }
                    if (!got->bytes.empty()) {
                      const std::size_t total = totalBytes + got->bytes.size();
                      bool accepted = false;
                      // The first comparison catches a sum that wrapped round. The second limits
                      // this one record, and the budget below then limits what the credits hold
                      // together.
                      if (total >= totalBytes && total <= self->recordLengthLimit()) {
                        std::lock_guard guard(self->lock_);
                        // The budget is given the stream's running total, not the size of this
                        // chunk: after chunks of 1000 and 500 bytes, the second call passes 1500.
                        accepted = self->mediaIncomingBudget_.setBufferedBytes(total, stream.get());
                      }
                      if (!accepted) {
                        self->logger_->warn("[QUIC P2P] Media credit stream exceeded receive budget");
                        // No replacement is opened here, so this credit's place stays empty until
                        // something else replenishes.
                        self->dropMediaReceiveCreditStream(stream, false);
                        return;
                      }
                      totalBytes = total;
                      chunks.push_back(std::move(got->bytes));
                    }
                    // The last bytes and the end can come in one receive, so the end is looked at
                    // only after the bytes were stored.
                    if (got->fin) {
                      if (totalBytes > 0) {
                        std::vector<std::uint8_t> record;
                        // A record that came in one piece is moved and not copied.
                        if (chunks.size() == 1) {
                          record = std::move(chunks.front());
                        } else {
                          record.reserve(totalBytes);
                          for (const auto& chunk : chunks) record.insert(record.end(), chunk.begin(), chunk.end());
                        }
                        // The stream is ours no more before the record goes
                        // out: an observer may stop the path.
                        self->untrackMediaReceiveCreditStream(stream.get());
                        abandonDirectStream(stream);
                        self->deliverReceivedFrame(std::move(record), totalBytes);
                        // Comes after the delivery: if the observer stopped the path, the state
                        // check in there opens nothing.
                        self->replenishMediaReceiveCreditStreams();
                        return;
                      }
                      // An end without a single byte delivers nothing, but the credit is used up
                      // and gets replaced.
                      self->dropMediaReceiveCreditStream(stream, true);
                      return;
                    }
                    self->readMediaReceiveCreditStream(stream, std::move(chunks), totalBytes);
                  });
}

void QUICDirectTransport::untrackMediaReceiveCreditStream(const QuicStream* stream) {
  untrackIncomingStream(stream, true, true);
}

void QUICDirectTransport::dropMediaReceiveCreditStream(const Stream& stream, bool replenish) {
  // Has to come before the replenishing, which counts the tracked streams: one still in the map
  // would not be seen as missing.
  untrackMediaReceiveCreditStream(stream.get());
  abandonDirectStream(stream);
  if (replenish) replenishMediaReceiveCreditStreams();
}

// --- host: admission and classification ----------------------------------------------

void QUICDirectTransport::handleConnectedIncomingStream(Stream stream) {
  if (!stream) return;
  bool admitted = false;
  {
    std::lock_guard guard(lock_);
    // The budget is asked last, so a stream refused for the state or a missing group reserves
    // nothing.
    admitted = state_ == QUICDirectState::connected && authenticatedServerGroup_ &&
               reverseIncomingBudget_.admit(stream.get());
    if (admitted) incomingStreams_[stream.get()] = stream;
  }
  if (!admitted) {
    logger_->warn("[QUIC P2P] Rejecting incoming reverse stream at role/budget cap");
    abandonDirectStream(stream);
    return;
  }
  // This first deadline also covers the wait for the first chunk, so a stream that stays silent
  // does not hold its place in the budget for long.
  scheduleIncomingCompletionDeadline(stream, false);
  stream->setStateHandler([weak = weak_from_this(), weakStream = std::weak_ptr(stream)](
                              QuicStreamState state, const std::optional<QuicError>& error) {
    const auto self = weak.lock();
    const auto stream = weakStream.lock();
    if (!self || !stream || !self->isTrackedIncomingStream(stream.get())) return;
    if (state == QuicStreamState::failed) {
      self->logger_->warn("[QUIC P2P] Connected incoming stream failed: {}", incomingErrorText(error));
      self->removeIncomingStream(stream);
      abandonDirectStream(stream);
    } else if (state == QuicStreamState::cancelled) {
      self->removeIncomingStream(stream);
    }
  });
  readConnectedIncomingStreamStart(stream);
}

// Decides the stream's role from its first non-empty chunk. From there a credit moves to its own
// queue, a reverse message goes on to its own reader, and anything else is untracked and
// abandoned.
void QUICDirectTransport::readConnectedIncomingStreamStart(Stream stream) {
  stream->receive(1, Roles::receiveLimit, [weak = weak_from_this(), weakStream = std::weak_ptr(stream)](
                                        std::expected<QuicReceived, QuicError> got) {
    const auto self = weak.lock();
    const auto stream = weakStream.lock();
    if (!self || !stream || !self->isTrackedIncomingStream(stream.get())) return;
    if (!got) {
      self->logger_->warn("[QUIC P2P] Connected incoming stream read error: {}", incomingErrorText(got.error()));
      self->removeIncomingStream(stream);
      abandonDirectStream(stream);
      return;
    }
    const std::vector<std::uint8_t>& chunk = got->bytes;
    if (chunk.empty()) {
      if (got->fin) {
        self->removeIncomingStream(stream);
        abandonDirectStream(stream);
      } else {
        // An empty chunk says nothing about the role, so the read is issued again. The deadline
        // set at admission runs on and is not restarted.
        self->readConnectedIncomingStreamStart(stream);
      }
      return;
    }
    // The marker counts only as the whole first chunk; with another byte behind it, the chunk goes
    // on to the role tags below.
    if (chunk.size() == 1 && chunk[0] == Roles::creditMarker) {
      // Cancels the deadline and gives back the place in the reverse budget, so the credit can
      // wait for a video packet longer than the completion time.
      self->removeIncomingStream(stream);
      self->addMediaCreditStream(stream);
      return;
    }
    const std::uint8_t kind = chunk[0];
    if (kind == Roles::authenticationPreface) {
      // Dropped without a warning: streams get here only once the group is authenticated, so a
      // late preface has nothing left to do.
      self->removeIncomingStream(stream);
      abandonDirectStream(stream);
      return;
    }
    if (Roles::isReverseTag(kind)) {
      const std::size_t limit = Roles::roleLimit(kind);
      bool accepted = false;
      // The role's own limit comes before the shared budget, so an oversized chunk reserves
      // nothing.
      if (chunk.size() <= limit) {
        std::lock_guard guard(self->lock_);
        accepted = self->reverseIncomingBudget_.addBufferedBytes(chunk.size(), stream.get());
      }
      if (!accepted) {
        self->logger_->warn("[QUIC P2P] Reverse stream exceeded receive budget");
        self->removeIncomingStream(stream);
        abandonDirectStream(stream);
        return;
      }
      self->scheduleIncomingCompletionDeadline(stream, false);
      // Read before the move below: chunk is a reference into got and must not be used once its
      // bytes are gone.
      const std::size_t length = chunk.size();
      std::vector<std::vector<std::uint8_t>> chunks;
      chunks.push_back(std::move(got->bytes));
      // The end may have come with the first chunk, so it is passed on with the bytes.
      self->readReverseIncomingStream(stream, std::move(chunks), length, limit, got->fin);
      return;
    }
    self->logger_->warn("[QUIC P2P] Rejecting server-side stream with invalid role tag {}", kind);
    self->removeIncomingStream(stream);
    abandonDirectStream(stream);
  });
}

void QUICDirectTransport::addMediaCreditStream(Stream stream) {
  std::size_t count = 0;
  int target = 0;
  bool kept = false;
  {
    std::lock_guard guard(lock_);
    if (state_ == QUICDirectState::connected) {
      // Set even when the queue turns out to be full: a client that sent the marker does open
      // credits, and videoFrameCarrier chooses a credit stream only once this is set.
      mediaCreditModeObserved_ = true;
      target = mediaCreditTarget_;
      // Compares the unsigned size with the int by value, so a negative target would keep no
      // stream.
      if (std::cmp_less(mediaCreditStreams_.size(), target)) {
        mediaCreditStreams_.push_back(stream);
        count = mediaCreditStreams_.size();
        kept = true;
      }
    }
  }
  if (!kept) {
    abandonDirectStream(stream);  // nothing was written on it
    return;
  }
  // Logs the first credit and the full set only: with a target of 16 that is at 1 and 16, while 2
  // to 15 stay silent.
  if (count == 1 || std::cmp_equal(count, target)) {
    logger_->info("[QUIC P2P] Media credit streams ready: {}/{}", count, target);
  }
}

}  // namespace qel::transport
