// Control and input messages from the client back to the host.
//
// On a connection group each message travels on a stream of its own,
// opened for it and finished after it, in one of two lanes: the reliable
// lane queues up to 32 messages and sends them one after another; the
// coalescible lane keeps only the newest waiting input state. Without a
// group, a host that offers the single carrier takes the message as a record
// on the primary stream. On the host, a reverse stream that its
// classification recognised is read to its end within its tag's role limit
// and delivered as one record.
//
// Each stream operation is resolved once through its gate (its own lock,
// never taken under the transport's): the first of the write's result, the
// stream's end, a deadline or a teardown decides, and the one that decides
// delivers the request's completion.
#include <algorithm>

#include <spdlog/logger.h>

#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_stream.hpp"
#include "transport/direct/quic_direct_options.hpp"
#include "transport/direct/quic_direct_stream_roles.hpp"
#include "transport/direct/quic_direct_transport.hpp"
#include "transport/quic_transport_error.hpp"

namespace qel::transport {

using platform::quic::QuicConnectionState;
using platform::quic::QuicError;
using platform::quic::QuicReceived;
using platform::quic::QuicStream;
using platform::quic::QuicStreamState;

namespace {

using Roles = QUICDirectStreamRoles;

// Counts the whole lane: the queued messages plus the one that is starting or active.
constexpr std::size_t kReliableLaneCap = 32;
constexpr std::size_t kCompletedStreamsKept = 64;
// Applied twice to an operation: once until the stream is ready, then afresh from the start of the
// write, so a message can take up to about four seconds before it times out.
constexpr double kReverseDeadlineSeconds = 2.0;

QELTransportFailure reverseFailure(QELTransportFailureCategory category, std::string message,
                                   std::optional<std::string> detail = std::nullopt) {
  return QELTransportFailure{.path = QELTransportPath::direct,
                             .category = category,
                             .message = std::move(message),
                             .technicalDetail = std::move(detail),
                             .retryable = true};
}

// The peer's reason phrase is removed before classification, so it cannot end up in the failure's
// message or detail.
QELTransportFailure classifiedReverseFailure(const QuicError& error) {
  return QELTransportFailure::classify(transportError(withoutPeerReason(error)), QELTransportPath::direct);
}

std::string_view reverseGroupStateText(QuicConnectionState state) {
  switch (state) {
    case QuicConnectionState::preparing: return "preparing";
    case QuicConnectionState::ready: return "ready";
    case QuicConnectionState::failed: return "failed";
    case QuicConnectionState::cancelled: return "cancelled";
  }
  return "unknown";
}

// Puts the channel tag in front of the payload: a payload of 299 bytes makes a message of 300.
std::vector<std::uint8_t> reverseMessage(const QUICDirectReverseRequest& request) {
  std::vector<std::uint8_t> message;
  message.reserve(request.payload.size() + 1);
  message.push_back(request.channelTag);
  message.insert(message.end(), request.payload.begin(), request.payload.end());
  return message;
}

// A request may carry no completion, and an empty move_only_function must not be called.
void completeReverse(QUICDirectReverseCompletion& completion, QUICDirectReverseResult result) {
  if (completion) completion(std::move(result));
}

}  // namespace

std::size_t QUICDirectTransport::completedReverseStreamCount() const {
  std::lock_guard guard(lock_);
  return completedReverseConnections_.size();
}

// --- accepting a message --------------------------------------------------------

bool QUICDirectTransport::sendReverseControl(std::span<const std::uint8_t> message,
                                             QUICDirectReverseCompletion completion) {
  return sendReverseStream(message, Roles::controlTag, "Control", false, std::move(completion));
}

bool QUICDirectTransport::sendReverseInput(std::span<const std::uint8_t> message, std::uint8_t recordType,
                                           QUICDirectReverseCompletion completion) {
  // A refused record type returns false and the completion is dropped without a call.
  if (recordType != Roles::inputTag) return false;
  return sendReverseStream(message, Roles::inputTag, "Input", false, std::move(completion));
}

bool QUICDirectTransport::sendCoalescibleInput(std::span<const std::uint8_t> message,
                                               QUICDirectReverseCompletion completion) {
  return sendReverseStream(message, Roles::coalescibleInputTag, "Coalescible input", true, std::move(completion));
}

// Picks the carrier and the lane for a message. False means it was refused here and its completion
// is destroyed uncalled. True means only that it was queued or posted: the outcome reaches the
// completion later, and a caller must not read true as sent.
bool QUICDirectTransport::sendReverseStream(std::span<const std::uint8_t> message, std::uint8_t channelTag,
                                            const std::string& label, bool coalescible,
                                            QUICDirectReverseCompletion completion) {
  const std::size_t limit = coalescible ? Roles::coalescibleRoleLimit : Roles::reliableRoleLimit;
  // Equality is refused because the tag adds one byte: with a limit of L, the longest message
  // taken is L - 1 bytes, which makes L on the wire.
  if (message.size() >= limit) {
    logger_->warn("{} stream exceeds {} byte role limit", label, limit);
    return false;
  }
  // The bytes are copied here because the span belongs to the caller and the sending happens later
  // on the network queue.
  QUICDirectReverseRequest request{{message.begin(), message.end()}, channelTag, label, std::move(completion)};

  bool singleCarrier = false;
  {
    std::lock_guard guard(lock_);
    // The primary stream is used only when there is no connection group; with a group the message
    // goes to a lane, whatever the host's capabilities say.
    if (state_ == QUICDirectState::connected && !connectionGroup_ && quicStream_) {
      singleCarrier = peerCapabilities_.contains(std::string(singleBidiCarrierCapability));
    }
  }
  if (singleCarrier) {
    // This route uses neither lane, so the cap and the replacing of older input states do not
    // apply to it.
    networkQueue_->post([weak = weak_from_this(), request = std::move(request)]() mutable {
      if (const auto self = weak.lock()) {
        self->sendReverseOnSingleCarrier(reverseMessage(request), request.label, std::move(request.completion));
      }
    });
    return true;
  }

  std::optional<QUICDirectReverseRequest> replaced;
  bool start = false;
  {
    // A unique_lock, so that the refusals below can release the lock before they write to the log.
    std::unique_lock guard(lock_);
    if (state_ != QUICDirectState::connected || !connectionGroup_) {
      guard.unlock();
      logger_->warn("{} stream rejected while direct transport is not connected", label);
      return false;
    }
    if (coalescible) {
      // The starting flag covers the time between the post below and the moment an operation
      // becomes active, so a second message cannot start beside the first. With A active and B
      // waiting, a new state C takes B's place and B is completed as cancelled; A is left to
      // finish.
      if (coalescibleReverseActive_ || coalescibleReverseStarting_) {
        replaced = std::exchange(coalescibleReversePending_, std::move(request));
      } else {
        coalescibleReverseStarting_ = true;
        start = true;
      }
    } else {
      const std::size_t inLane = reliableReverseQueue_.size() + (reliableReverseActive_ ? 1 : 0) +
                                 (reliableReverseStarting_ ? 1 : 0);
      // With one message active and 31 queued the count is 32, and the next one is refused.
      if (inLane >= kReliableLaneCap) {
        guard.unlock();
        logger_->warn("{} stream rejected at reliable lane cap", label);
        return false;
      }
      if (reliableReverseActive_ || reliableReverseStarting_) {
        reliableReverseQueue_.push_back(std::move(request));
      } else {
        reliableReverseStarting_ = true;
        start = true;
      }
    }
  }
  // Completed only after the lock is released, so a completion that calls back into the transport
  // does not meet a lock its own thread holds.
  if (replaced) {
    completeReverse(replaced->completion,
             std::unexpected(reverseFailure(QELTransportFailureCategory::cancelled,
                                            "A newer coalescible input state replaced this pending state.")));
  }
  // In the other cases the request has already been moved into the queue or the pending slot; only
  // a starting message still owns it here.
  if (start) {
    networkQueue_->post([weak = weak_from_this(), request = std::move(request), coalescible]() mutable {
      if (const auto self = weak.lock()) self->startReverseRequest(std::move(request), coalescible);
    });
  }
  return true;
}

// Sends one message as a length-prefixed record on the primary stream. There is no gate and no
// deadline on this route: the result of the send alone decides the completion.
void QUICDirectTransport::sendReverseOnSingleCarrier(std::span<const std::uint8_t> message, const std::string& label,
                                                     QUICDirectReverseCompletion completion) {
  Stream stream;
  {
    std::lock_guard guard(lock_);
    // The conditions are tested again because the path may have ended, or gained a group, between
    // the post and this run.
    if (state_ == QUICDirectState::connected && !connectionGroup_ && quicStream_) stream = quicStream_;
  }
  if (!stream) {
    completeReverse(completion,
             std::unexpected(reverseFailure(QELTransportFailureCategory::disconnected,
                                            "The direct reverse channel is unavailable.",
                                            label + " could not use the negotiated single QUIC carrier.")));
    return;
  }
  std::vector<std::uint8_t> record(4 + message.size());
  const auto length = static_cast<std::uint32_t>(message.size());
  // Big-endian, as the primary stream's read loop expects, and counting the tag but not these four
  // bytes: a message of 300 bytes gets the header 00 00 01 2C.
  record[0] = static_cast<std::uint8_t>(length >> 24);
  record[1] = static_cast<std::uint8_t>(length >> 16);
  record[2] = static_cast<std::uint8_t>(length >> 8);
  record[3] = static_cast<std::uint8_t>(length);
  std::ranges::copy(message, record.begin() + 4);
  // The stream is not finished with this send, since later records travel on it too. The callback
  // owns the completion, so the caller still hears the result when the transport is gone; only the
  // failure report needs the transport.
  stream->send(record, false,
               [weak = weak_from_this(), completion = std::move(completion)](std::expected<void, QuicError> sent) mutable {
                 if (sent) {
                   completeReverse(completion, {});
                   return;
                 }
                 const QELTransportFailure failure = classifiedReverseFailure(sent.error());
                 if (const auto self = weak.lock()) self->reportFailure(failure);
                 completeReverse(completion, std::unexpected(failure));
               });
}

// --- one message on a stream of its own ---------------------------------------------

void QUICDirectTransport::startReverseRequest(QUICDirectReverseRequest request, bool coalescible) {
  Connection group;
  {
    std::lock_guard guard(lock_);
    const bool active = coalescible ? coalescibleReverseActive_ != nullptr : reliableReverseActive_ != nullptr;
    const bool starting = coalescible ? coalescibleReverseStarting_ : reliableReverseStarting_;
    // A cleared starting flag means the lane was reset since the post, and the request then fails
    // rather than start.
    if (state_ == QUICDirectState::connected && connectionGroup_ && !active && starting) group = connectionGroup_;
  }
  if (!group) {
    reverseRequestCouldNotStart(std::move(request), coalescible);
    return;
  }
  // Opened with the transport's lock released, which is why everything is checked again before the
  // operation is installed.
  auto opened = group->openStream(true);
  if (!opened) {
    logger_->warn("{} stream could not be created from authenticated QUIC group in state {}", request.label,
                  reverseGroupStateText(group->state()));
    reverseRequestCouldNotStart(std::move(request), coalescible);
    return;
  }
  auto operation = std::make_shared<QUICDirectReverseOperation>();
  operation->request = std::move(request);
  operation->stream = *opened;
  bool current = false;
  {
    std::lock_guard guard(lock_);
    auto& active = coalescible ? coalescibleReverseActive_ : reliableReverseActive_;
    bool& starting = coalescible ? coalescibleReverseStarting_ : reliableReverseStarting_;
    // Comparing the group itself, not just its presence, catches a connection that was replaced
    // while the stream was being opened.
    current = state_ == QUICDirectState::connected && connectionGroup_ == group && !active && starting;
    if (current) {
      // The flag is cleared and the operation installed under one hold of the lock, so no other
      // thread sees the lane as free in between.
      starting = false;
      active = operation;
    }
  }
  if (!current) {
    abandonDirectStream(operation->stream);  // never written: nothing to lose
    reverseRequestCouldNotStart(std::move(operation->request), coalescible);
    return;
  }

  // The callbacks hold weak pointers because the operation owns the stream and the stream holds
  // its handler: a strong capture would form a cycle and keep both alive.
  const std::weak_ptr<QUICDirectTransport> weak = weak_from_this();
  const std::weak_ptr<QUICDirectReverseOperation> weakOperation = operation;
  operation->stream->setStateHandler(
      [weak, weakOperation, coalescible](QuicStreamState state, const std::optional<QuicError>& error) {
        const auto self = weak.lock();
        const auto operation = weakOperation.lock();
        if (self && operation) self->handleReverseStreamState(operation, coalescible, state, error);
      });
  {
    // The timer handle is written under the gate's lock because finishReverseOperation cancels
    // both deadlines under the same lock.
    std::lock_guard gate(operation->gate->lock);
    operation->readinessDeadline = networkQueue_->after(
        deadlineInterval(kReverseDeadlineSeconds),
        [weak, weakOperation, weakStream = std::weak_ptr(operation->stream), coalescible] {
          const auto operation = weakOperation.lock();
          const auto self = weak.lock();
          // With the transport gone nobody is left to resolve the operation, so the timer just
          // gives up the stream, if it still exists.
          if (!self) {
            abandonDirectStream(weakStream.lock());
            return;
          }
          if (!operation) return;
          const std::string& label = operation->request.label;
          // The waiting requirement passed here makes a timer that fires after the write has begun
          // do nothing; from then on the completion deadline applies.
          self->resolveReverseOperation(
              operation, coalescible,
              std::unexpected(reverseFailure(QELTransportFailureCategory::timedOut,
                                             "The direct reverse stream did not become ready in time.",
                                             label + " stream readiness exceeded " +
                                                 secondsText(kReverseDeadlineSeconds) + " seconds")),
              true, [&self, &label] { self->logger_->warn("{} reverse stream readiness timed out", label); });
        });
  }
  // A stream of this layer is ready once it exists: its readiness is told
  // from the queue, as a platform stream's would be.
  networkQueue_->post([weak, weakOperation, coalescible] {
    const auto self = weak.lock();
    const auto operation = weakOperation.lock();
    if (self && operation) self->handleReverseStreamState(operation, coalescible, QuicStreamState::ready, std::nullopt);
  });
}

// Fails one request and lets the lane move on. The flag must be cleared before the next request is
// looked for, as startNextReverseRequest returns at once while it is set and the waiting messages
// would stay there.
void QUICDirectTransport::reverseRequestCouldNotStart(QUICDirectReverseRequest request, bool coalescible) {
  {
    std::lock_guard guard(lock_);
    (coalescible ? coalescibleReverseStarting_ : reliableReverseStarting_) = false;
  }
  completeReverse(request.completion,
           std::unexpected(reverseFailure(QELTransportFailureCategory::unreachable,
                                          "The authenticated direct group could not create a reverse stream.")));
  startNextReverseRequest(coalescible);
}

void QUICDirectTransport::handleReverseStreamState(const std::shared_ptr<QUICDirectReverseOperation>& operation,
                                                   bool coalescible, QuicStreamState state,
                                                   const std::optional<QuicError>& error) {
  switch (state) {
    case QuicStreamState::ready:
      // Repeated ready events are harmless to the message: the first moves the gate out of
      // waiting, and a later one returns without sending.
      beginReverseWrite(operation, coalescible);
      return;
    case QuicStreamState::failed: {
      const QELTransportFailure failure =
          error ? classifiedReverseFailure(*error)
                : reverseFailure(QELTransportFailureCategory::disconnected, "The direct reverse stream failed.");
      // The lambda may capture the failure by reference because resolveReverseOperation calls it
      // before returning, and only if this event decides the operation.
      resolveReverseOperation(operation, coalescible, std::unexpected(failure), false,
                              [this, &failure] { reportFailure(failure); });
      return;
    }
    case QuicStreamState::cancelled:
      // Unlike a failed stream, a cancelled one is not reported as a failure of the path; only the
      // message's completion hears of it.
      resolveReverseOperation(
          operation, coalescible,
          std::unexpected(reverseFailure(QELTransportFailureCategory::cancelled,
                                         "The direct reverse stream was cancelled before it was sent.")));
      return;
  }
}

// Moves the operation from waiting to sending and writes the whole message.
void QUICDirectTransport::beginReverseWrite(const std::shared_ptr<QUICDirectReverseOperation>& operation,
                                            bool coalescible) {
  const std::weak_ptr<QUICDirectTransport> weak = weak_from_this();
  const std::weak_ptr<QUICDirectReverseOperation> weakOperation = operation;
  {
    // The state change, the cancelled readiness timer and the new completion timer share one hold
    // of the gate's lock. Otherwise a teardown could finish the operation in between, and the
    // completion timer would be armed after its cancellation had already run.
    std::lock_guard gate(operation->gate->lock);
    if (operation->gate->state != QUICDirectReverseSendGate::State::waiting) return;
    operation->gate->state = QUICDirectReverseSendGate::State::sending;
    operation->readinessDeadline.cancel();
    operation->completionDeadline =
        networkQueue_->after(deadlineInterval(kReverseDeadlineSeconds), [weak, weakOperation, coalescible] {
          const auto self = weak.lock();
          const auto operation = weakOperation.lock();
          if (!self || !operation) return;
          self->resolveReverseOperation(
              operation, coalescible,
              std::unexpected(reverseFailure(QELTransportFailureCategory::timedOut,
                                             "The direct reverse stream did not complete in time.",
                                             operation->request.label + " stream completion exceeded " +
                                                 secondsText(kReverseDeadlineSeconds) + " seconds")));
        });
  }
  // The gate's lock is released first, since resolving the result takes it again. Tag and payload
  // go out in one send that also finishes the stream: its end is what marks the end of the message
  // for the host, as there is no length prefix here.
  operation->stream->send(reverseMessage(operation->request), true,
                          [weak, weakOperation, coalescible](std::expected<void, QuicError> sent) {
                            const auto self = weak.lock();
                            const auto operation = weakOperation.lock();
                            if (!self || !operation) return;
                            if (sent) {
                              self->resolveReverseOperation(operation, coalescible, {});
                              return;
                            }
                            const QELTransportFailure failure = classifiedReverseFailure(sent.error());
                            self->resolveReverseOperation(
                                operation, coalescible, std::unexpected(failure), false, [&] {
                                  self->logger_->warn("{} stream send error: {}", operation->request.label,
                                                      withoutPeerReason(sent.error()).description());
                                  self->reportFailure(failure);
                                });
                          });
}

// Lets exactly one outcome through. The gate goes from waiting or sending to finished and never
// back, so a result that comes second returns before it logs, reports or completes anything. For
// example, a send error arriving after the completion deadline has fired is dropped silently.
void QUICDirectTransport::resolveReverseOperation(const std::shared_ptr<QUICDirectReverseOperation>& operation,
                                                  bool coalescible, QUICDirectReverseResult result,
                                                  bool requireWaiting, const std::function<void()>& announce) {
  using State = QUICDirectReverseSendGate::State;
  {
    std::lock_guard gate(operation->gate->lock);
    if (operation->gate->state == State::finished) return;
    // Leaves the state untouched, so the write in progress can still resolve the operation.
    if (requireWaiting && operation->gate->state != State::waiting) return;
    operation->gate->state = State::finished;
  }
  // Runs with the gate's lock released, because it logs and may report a failure of the whole
  // path.
  if (announce) announce();
  finishReverseOperation(operation, coalescible, std::move(result));
}

// Takes the operation by value: clearing the lane may drop the last other reference, and the
// stream and the request are still needed afterwards. Call it only after the gate has been set to
// finished, or the completion could be reached twice.
void QUICDirectTransport::finishReverseOperation(std::shared_ptr<QUICDirectReverseOperation> operation,
                                                 bool coalescible, QUICDirectReverseResult result) {
  {
    std::lock_guard gate(operation->gate->lock);
    operation->completionDeadline.cancel();
    operation->readinessDeadline.cancel();
  }
  bool wasActive = false;
  std::shared_ptr<QuicStream> evicted;
  {
    std::lock_guard guard(lock_);
    auto& active = coalescible ? coalescibleReverseActive_ : reliableReverseActive_;
    // A teardown may have emptied the lane, and another operation may hold it by now. In both
    // cases the lane is not this operation's to clear or advance.
    wasActive = active == operation;
    if (wasActive) {
      active.reset();
      if (result) {
        // Keeps the stream of a sent message referenced after its operation ends. The 65th entry
        // pushes out the oldest, which is only moved out here and dealt with once the lock is
        // released.
        completedReverseConnections_.push_back(operation->stream);
        if (completedReverseConnections_.size() > kCompletedStreamsKept) {
          evicted = std::move(completedReverseConnections_.front());
          completedReverseConnections_.erase(completedReverseConnections_.begin());
        }
      }
    }
  }
  // A message that was sent keeps its stream, as abandoning it could cut off data still on the
  // way. This test has to come before the result is moved into the completion.
  if (wasActive && !result) abandonDirectStream(operation->stream);
  // The evicted stream's message was handed over in full: stopping only the
  // receiving side lets it finish arriving.
  if (evicted) evicted->stopSending(0);
  // Whoever resolved the gate owns the completion, even when a teardown
  // took the operation off its lane meanwhile.
  completeReverse(operation->request.completion, std::move(result));
  if (wasActive) startNextReverseRequest(coalescible);
}

// Takes the next waiting message, if the lane is free, and marks the lane as starting under the
// same lock, so two callers cannot both start one.
void QUICDirectTransport::startNextReverseRequest(bool coalescible) {
  std::optional<QUICDirectReverseRequest> next;
  {
    std::lock_guard guard(lock_);
    // Without a connected group the waiting messages stay where they are; they are not completed
    // here.
    if (state_ != QUICDirectState::connected || !connectionGroup_) return;
    if (coalescible) {
      if (!coalescibleReversePending_ || coalescibleReverseActive_ || coalescibleReverseStarting_) return;
      // The exchange leaves the slot empty. A plain move would leave the optional engaged around a
      // moved-from request, which would then be sent as another message.
      next = std::exchange(coalescibleReversePending_, std::nullopt);
      coalescibleReverseStarting_ = true;
    } else {
      if (reliableReverseQueue_.empty() || reliableReverseActive_ || reliableReverseStarting_) return;
      next = std::move(reliableReverseQueue_.front());
      reliableReverseQueue_.pop_front();
      reliableReverseStarting_ = true;
    }
  }
  // Posted rather than called: a start that fails comes back to this function, and a full lane of
  // failing starts would otherwise nest ever deeper on the stack.
  networkQueue_->post([weak = weak_from_this(), request = std::move(*next), coalescible]() mutable {
    if (const auto self = weak.lock()) self->startReverseRequest(std::move(request), coalescible);
  });
}

// --- the host's read of a reverse stream ---------------------------------------------

void QUICDirectTransport::readReverseIncomingStream(Stream stream, std::vector<std::vector<std::uint8_t>> chunks,
                                                    std::size_t totalBytes, std::size_t maximumBytes,
                                                    bool completed) {
  // The stream may have been dropped from tracking between two receives; the read then ends here
  // without touching it.
  if (!stream || !isTrackedIncomingStream(stream.get())) return;
  if (completed) {
    std::vector<std::uint8_t> record;
    // The common short message arrives in one chunk and is moved without a copy. A stream that
    // ended without data has no chunks, and its empty record is ignored by deliverReceivedFrame.
    if (chunks.size() == 1) {
      record = std::move(chunks.front());
    } else {
      record.reserve(totalBytes);
      for (const auto& chunk : chunks) record.insert(record.end(), chunk.begin(), chunk.end());
    }
    removeIncomingStream(stream);
    abandonDirectStream(stream);
    // Read before the record is moved. The count has no header added, unlike a primary stream
    // record, which counts four bytes more.
    const std::size_t length = record.size();
    deliverReceivedFrame(std::move(record), length);
    return;
  }
  // A record may fill the limit exactly only if the end comes with its last bytes: with a limit of
  // 100, 60 bytes and then 40 with the end are delivered, while the same 40 without it are
  // dropped. The test also keeps the subtraction below from reaching zero.
  if (totalBytes >= maximumBytes) {
    logger_->warn("[QUIC P2P] Reverse stream reached role limit before FIN");
    removeIncomingStream(stream);
    abandonDirectStream(stream);
    return;
  }
  const std::size_t want = std::min(maximumBytes - totalBytes, Roles::receiveLimit);
  stream->receive(1, want,
                  [weak = weak_from_this(), weakStream = std::weak_ptr(stream), chunks = std::move(chunks), totalBytes,
                   maximumBytes](std::expected<QuicReceived, QuicError> got) mutable {
                    const auto self = weak.lock();
                    const auto stream = weakStream.lock();
                    if (!self || !stream || !self->isTrackedIncomingStream(stream.get())) return;
                    if (!got) {
                      self->logger_->warn("[QUIC P2P] Reverse stream read error: {}",
                                          withoutPeerReason(got.error()).description());
                      self->removeIncomingStream(stream);
                      abandonDirectStream(stream);
                      return;
                    }
                    // The end may come alone, with no bytes; the budget is then left as it is and
                    // the next call completes the record.
                    if (!got->bytes.empty()) {
                      const std::size_t total = totalBytes + got->bytes.size();
                      bool accepted = false;
                      // The first comparison catches a sum that wrapped around, the second holds
                      // the record to its role's limit.
                      if (total >= totalBytes && total <= maximumBytes) {
                        std::lock_guard guard(self->lock_);
                        // The budget is given this stream's new total, not the increase, and is
                        // changed only under the transport's lock. A refusal drops the stream with
                        // all it has gathered, so no partial record is delivered.
                        accepted = self->reverseIncomingBudget_.setBufferedBytes(total, stream.get());
                      }
                      if (!accepted) {
                        self->logger_->warn("[QUIC P2P] Reverse stream exceeded role/budget limit");
                        self->removeIncomingStream(stream);
                        abandonDirectStream(stream);
                        return;
                      }
                      totalBytes = total;
                      chunks.push_back(std::move(got->bytes));
                    }
                    self->readReverseIncomingStream(stream, std::move(chunks), totalBytes, maximumBytes, got->fin);
                  });
}

}  // namespace qel::transport
