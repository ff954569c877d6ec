/*
 * Builds the transport's fixed parts, answers its locked getters, reports states and failures, and
 * performs the two transitions that swap a whole path in or out. becomeConnected() checks the
 * generation and installs the path in one hold of lock_, then announces it and starts the read
 * loop. stop() advances the generation and moves the path into a snapshot in one hold, then
 * answers pending reverse messages, has the QUIC objects cancelled on the network queue and
 * reports disconnected. Observers and completions run after lock_ is released, so the code
 * following them cannot assume that the fields are unchanged.
 */
#include "transport/direct/quic_direct_transport.hpp"

#include <chrono>
#include <thread>

#include <spdlog/logger.h>

#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_endpoint.hpp"
#include "platform/quic/quic_stream.hpp"
#include "transport/p2p/quic_path_timing.hpp"
#include "transport/transport_loggers.hpp"
#include "transport/transport_queues.hpp"

namespace qel::transport {

using platform::quic::QuicConnection;
using platform::quic::QuicEndpoint;
using platform::quic::QuicStream;

// What stop() takes off the object under the lock, to cancel and complete
// after releasing it.
struct QUICDirectTransport::TeardownSnapshot {
  // Can be the same stream as `connection`, which is why cancelNetworkObjects() compares the two
  // before cancelling the second.
  std::shared_ptr<QuicStream> quicStream;
  std::shared_ptr<QuicStream> connection;
  std::shared_ptr<QUICDirectListener> listener;
  std::shared_ptr<QUICDial> dial;
  std::shared_ptr<QuicConnection> dialledConnection;
  // Locked from a weak pointer, so it is null when the attempt has already gone; otherwise this
  // reference keeps it alive until stop() has abandoned it.
  std::shared_ptr<ClientAttempt> clientAttempt;
  std::shared_ptr<QuicConnection> connectionGroup;
  std::shared_ptr<QuicConnection> authenticatedServerGroup;
  std::vector<std::shared_ptr<QUICDirectServerGroupContext>> serverGroups;
  std::vector<std::shared_ptr<QuicStream>> mediaCreditStreams;
  std::vector<std::shared_ptr<QuicStream>> mediaReceiveCreditStreams;
  std::vector<std::shared_ptr<QuicStream>> incomingStreams;
  std::vector<platform::TimerHandle> incomingStreamDeadlines;
  std::deque<QUICDirectReverseRequest> reliableReverseQueue;
  std::optional<QUICDirectReverseRequest> coalescibleReversePending;
  std::shared_ptr<QUICDirectReverseOperation> reliableReverseActive;
  std::shared_ptr<QUICDirectReverseOperation> coalescibleReverseActive;
  std::vector<std::shared_ptr<QuicStream>> completedReverseConnections;
};

namespace {

// A stream cancelled in both directions; what is pending on it fails.
void cancelStream(const std::shared_ptr<QuicStream>& stream) {
  // Snapshot members are empty for whatever the path had not reached yet, so null is an ordinary
  // input here.
  if (!stream) return;
  // reset() gives up the sending side and stopSending() the receiving side; a QUIC stream needs
  // both, since either direction can stay open without the other.
  stream->reset(0);
  stream->stopSending(0);
}

// Delivers an operation's completion unless its gate already did.
void finishThroughGate(QUICDirectReverseOperation& operation, const QELTransportFailure& failure) {
  {
    // Whoever sets `finished` under the gate's lock owns the completion, so a stop racing with the
    // stream's own end still answers once. The lock is released before the completion runs,
    // because that is caller code.
    std::lock_guard gate(operation.gate->lock);
    if (operation.gate->state == QUICDirectReverseSendGate::State::finished) return;
    operation.gate->state = QUICDirectReverseSendGate::State::finished;
  }
  if (operation.request.completion) operation.request.completion(std::unexpected(failure));
}

QELTransportFailure reverseChannelCancelled() {
  return QELTransportFailure{.path = QELTransportPath::direct,
                             .category = QELTransportFailureCategory::cancelled,
                             .message = "The direct reverse channel was cancelled.",
                             .technicalDetail = std::nullopt,
                             .retryable = true};
}

int readSetting(const Environment& environment, std::string_view key, const IntegerSetting& setting) {
  return static_cast<int>(integerSetting(environment, key, setting));
}

}  // namespace

// Token is private, so outside code cannot call the public constructor that make_shared needs.
// Every transport is therefore owned by a shared_ptr, which enable_shared_from_this relies on.
std::shared_ptr<QUICDirectTransport> QUICDirectTransport::make(QUICDirectRole role, bool remoteDesktopMode,
                                                               Options options) {
  return std::make_shared<QUICDirectTransport>(Token{}, role, remoteDesktopMode, std::move(options));
}

// Members initialise in the order the class declares them, and that order matters:
// ownsNetworkQueue_ must look at options.networkQueue before networkQueue_ moves it away, and
// clocks_ and network_ use the finished networkQueue_. clocks_ is a reference, so clocks handed in
// must outlive the transport.
QUICDirectTransport::QUICDirectTransport(Token, QUICDirectRole role, bool remoteDesktopMode, Options options)
    : role_(role),
      remoteDesktopMode_(remoteDesktopMode),
      ownsNetworkQueue_(!options.networkQueue),
      networkQueue_(options.networkQueue ? std::move(options.networkQueue)
                                         : std::shared_ptr<platform::RunLoop>(
                                               makeTransportQueue(TransportQueueRole::quicDirect))),
      clocks_(options.clocks != nullptr ? *options.clocks : networkQueue_->clocks()),
      interfaces_(options.interfaces ? std::move(options.interfaces)
                                     : std::shared_ptr<const platform::InterfaceAddressSource>(
                                           platform::makeSystemInterfaceAddressSource())),
      network_(options.network ? std::move(options.network) : makeUdpDirectNetwork(*networkQueue_)),
      dialledConnectionIsGroup_(options.dialledConnectionIsGroup),
      logger_(transportLogger(TransportLoggerOwner::quicDirectTransport)) {
  const Environment environment = options.environment ? std::move(*options.environment) : processEnvironment();
  // The raw variable stands in only when the direct one is absent: present
  // but unreadable, the direct one gives its default.
  const std::string_view pendingKey =
      environment.contains(pendingSendsVariable) ? pendingSendsVariable : rawPendingSendsVariable;
  maxPendingSends_ = readSetting(environment, pendingKey, pendingSendsSetting);
  // The credit settings read a single variable each; only the pending-send limit has a second name
  // to fall back on.
  maxPendingCreditSends_ = readSetting(environment, creditPendingVariable, creditPendingSetting);
  mediaCreditTarget_ = readSetting(environment, mediaCreditsVariable, mediaCreditsSetting);
}

QUICDirectTransport::~QUICDirectTransport() {
  // Runs even after an explicit stop(). If the state is not yet disconnected, onStateChange is
  // called from inside the destructor, so what that callback uses must still be alive then. No new
  // shared_ptr to this object can be made at this point, which is why stop() hands the queue only
  // its snapshot.
  stop();
  // Let go inside one of its own queue's jobs (a network callback held the
  // last reference), the queue could not wait for its drain: the work still
  // queued behind this job (a stop's teardown, a socket's reads) would run
  // after the queue object was freed. Another thread lets go of it instead,
  // once the drain is done.
  if (!ownsNetworkQueue_ || !networkQueue_->isCurrent()) return;
  try {
    // Detached, not joined: a join here would wait for a drain that itself waits for the current
    // job. If the thread cannot start, the closure holding the queue is destroyed during the
    // throw, which releases the reference on this thread.
    std::thread([queue = std::move(networkQueue_)]() mutable { queue.reset(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the queue goes here, as it would have.
  }
}

// --- getters ---------------------------------------------------------------

QUICDirectState QUICDirectTransport::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

std::optional<QELTransportFailure> QUICDirectTransport::latestFailure() const {
  std::lock_guard guard(lock_);
  return latestFailure_;
}

std::optional<QUICDirectEndpoint> QUICDirectTransport::endpoint() const {
  std::lock_guard guard(lock_);
  return endpoint_;
}

// becomeConnected() stores the timing before it changes the state, so for a moment timing_ is set
// while this still returns null.
std::shared_ptr<QUICPathTiming> QUICDirectTransport::connectedPathTiming() const {
  std::lock_guard guard(lock_);
  return state_ == QUICDirectState::connected ? timing_ : nullptr;
}

std::uint64_t QUICDirectTransport::framesSent() const {
  std::lock_guard guard(lock_);
  return framesSent_;
}

std::uint64_t QUICDirectTransport::bytesSent() const {
  std::lock_guard guard(lock_);
  return bytesSent_;
}

std::uint64_t QUICDirectTransport::framesReceived() const {
  std::lock_guard guard(lock_);
  return framesReceived_;
}

std::uint64_t QUICDirectTransport::bytesReceived() const {
  std::lock_guard guard(lock_);
  return bytesReceived_;
}

std::uint64_t QUICDirectTransport::backpressureDrops() const {
  std::lock_guard guard(lock_);
  return backpressureDrops_;
}

int QUICDirectTransport::pendingSends() const {
  std::lock_guard guard(lock_);
  return pendingSends_;
}

// Counts usable streams, not held ones: with three in the deque and one not yet ready, the result
// is 2.
int QUICDirectTransport::mediaCreditStreamCount() const {
  std::lock_guard guard(lock_);
  int ready = 0;
  for (const auto& stream : mediaCreditStreams_) {
    if (stream && stream->state() == platform::quic::QuicStreamState::ready) ++ready;
  }
  return ready;
}

std::string QUICDirectTransport::mediaCarrierLabel() const { return std::string(platform::toWire(mediaCarrier())); }

QUICDirectMediaCarrier QUICDirectTransport::mediaCarrier() const {
  std::lock_guard guard(lock_);
  // The observed flag stays set until stop(), while the second test follows the open streams and
  // turns false when the last one is removed.
  const bool credit = mediaCreditModeObserved_ || !mediaReceiveCreditStreams_.empty();
  return credit ? QUICDirectMediaCarrier::creditStream : QUICDirectMediaCarrier::persistentStream;
}

double QUICDirectTransport::sendThroughputMbps() const {
  std::uint64_t bytes = 0;
  platform::MonotonicClock::time_point since;
  {
    std::lock_guard guard(lock_);
    // Both connect times outlast stop(), so the state test is what brings the rate back to 0 after
    // a disconnect.
    if (!connectTime_ || !connectInstant_ || state_ != QUICDirectState::connected) return 0;
    bytes = bytesSent_;
    since = *connectInstant_;
  }
  const double elapsed = std::chrono::duration<double>(clocks_.monotonicNow() - since).count();
  // Guards the division when the clock has not advanced since the connect.
  if (!(elapsed > 0)) return 0;
  // Bytes to megabits per second: 2,500,000 bytes over 4 s give 2,500,000 * 8 / 4 / 1,000,000 = 5.
  return static_cast<double>(bytes) * 8 / elapsed / 1'000'000;
}

// The value may be out of date as soon as it is returned. Code that acts on it has to compare
// again under lock_, as becomeConnected() does.
std::uint64_t QUICDirectTransport::lifecycleGeneration() const {
  std::lock_guard guard(lock_);
  return lifecycleGeneration_;
}

std::optional<platform::WallClock::time_point> QUICDirectTransport::connectTime() const {
  std::lock_guard guard(lock_);
  return connectTime_;
}

QUICDirectIncomingStreamBudget QUICDirectTransport::reverseIncomingBudget() const {
  std::lock_guard guard(lock_);
  return reverseIncomingBudget_;
}

QUICDirectIncomingStreamBudget QUICDirectTransport::mediaIncomingBudget() const {
  std::lock_guard guard(lock_);
  return mediaIncomingBudget_;
}

// --- reporting -------------------------------------------------------------

void QUICDirectTransport::setState(QUICDirectState state) {
  QUICDirectState old;
  {
    std::lock_guard guard(lock_);
    // Test and change share one hold of the lock, so when two threads ask for the same new state,
    // one of them reports it and the other returns here.
    if (state == state_) return;
    old = state_;
    state_ = state;
    if (state == QUICDirectState::connected) latestFailure_.reset();
  }
  if (logger_->should_log(spdlog::level::info)) {
    logger_->info("QUIC P2P state: {} -> {}", platform::toWire(old), platform::toWire(state));
  }
  if (onStateChange) onStateChange(state);
}

void QUICDirectTransport::reportFailure(const QELTransportFailure& failure) {
  {
    std::lock_guard guard(lock_);
    // Stored before onFailure runs, so an observer that calls latestFailure() from the callback
    // can already read it.
    latestFailure_ = failure;
  }
  if (logger_->should_log(spdlog::level::warn)) {
    // The log prefers the technical detail and falls back to the message; onFailure receives both.
    logger_->warn("QUIC P2P failure [{}]: {}", platform::toWire(failure.category),
                  failure.technicalDetail.value_or(failure.message));
  }
  if (onFailure) onFailure(failure);
}

// --- teardown --------------------------------------------------------------

void QUICDirectTransport::stop() {
  // Shared because the posted job may run after stop() has returned, and even after the transport
  // is gone; the job holds this snapshot and never `this`.
  auto snapshot = std::make_shared<TeardownSnapshot>();
  {
    std::lock_guard guard(lock_);
    // Advanced in the same hold that empties the fields. A becomeConnected() still carrying
    // generation 7 is refused once this makes it 8, so it cannot install a path into a stopped
    // object.
    ++lifecycleGeneration_;  // unsigned: wraps
    snapshot->quicStream = std::move(quicStream_);
    snapshot->connection = std::move(connection_);
    snapshot->listener = std::move(listener_);
    snapshot->dial = std::move(dial_);
    snapshot->dialledConnection = std::move(dialledConnection_);
    snapshot->clientAttempt = clientAttempt_.lock();
    clientAttempt_.reset();
    snapshot->connectionGroup = std::move(connectionGroup_);
    snapshot->authenticatedServerGroup = std::move(authenticatedServerGroup_);
    // The maps are copied, not moved, since their keys are not needed. The second reference also
    // means that clearing them below destroys no stream or context under the lock.
    for (auto& [key, context] : serverConnectionGroups_) snapshot->serverGroups.push_back(context);
    snapshot->mediaCreditStreams.assign(mediaCreditStreams_.begin(), mediaCreditStreams_.end());
    for (auto& [key, stream] : mediaReceiveCreditStreams_) snapshot->mediaReceiveCreditStreams.push_back(stream);
    for (auto& [key, stream] : incomingStreams_) snapshot->incomingStreams.push_back(stream);
    for (auto& [key, deadline] : incomingStreamDeadlines_) snapshot->incomingStreamDeadlines.push_back(deadline);
    snapshot->reliableReverseQueue = std::move(reliableReverseQueue_);
    snapshot->coalescibleReversePending = std::move(coalescibleReversePending_);
    snapshot->reliableReverseActive = std::move(reliableReverseActive_);
    snapshot->coalescibleReverseActive = std::move(coalescibleReverseActive_);
    snapshot->completedReverseConnections = std::move(completedReverseConnections_);
    if (credentialRotationPending_) credentialRotationTask_.cancel();  // a timer cancel calls nothing back
    credentialRotationTask_ = {};
    credentialRotationPending_ = false;

    // Left as they are: the traffic counters, the pending-send count, latestFailure_, the connect
    // times and the TLS identity with its fingerprint. A new field that belongs to one path has to
    // be reset in this block, or it leaks into the next start.
    timing_.reset();
    quicStream_.reset();
    connection_.reset();
    serverConnectionGroups_.clear();
    authenticatedServerGroup_.reset();
    serverAuthPolicy_.reset();
    listener_.reset();
    dial_.reset();
    dialledConnection_.reset();
    connectionGroup_.reset();
    peerCapabilities_.clear();
    endpoint_.reset();
    upnpMapping_.reset();
    mediaCreditStreams_.clear();
    mediaReceiveCreditStreams_.clear();
    incomingStreams_.clear();
    incomingStreamDeadlines_.clear();
    // Replaced whole instead of being released stream by stream, because the tracked streams have
    // all just been dropped.
    reverseIncomingBudget_ = QUICDirectIncomingStreamBudget::reverse();
    mediaIncomingBudget_ = QUICDirectIncomingStreamBudget::media();
    reliableReverseQueue_.clear();
    // Needed despite the move above: a moved-from optional still holds a value, so without the
    // reset an emptied request would look pending.
    coalescibleReversePending_.reset();
    reliableReverseActive_.reset();
    coalescibleReverseActive_.reset();
    reliableReverseStarting_ = false;
    coalescibleReverseStarting_ = false;
    completedReverseConnections_.clear();
    mediaCreditModeObserved_ = false;
    videoFrameCarriers_.clear();
    fecBuffer_.clear();
  }

  // Every reverse message still owed an answer is failed as cancelled before
  // its stream is: the stream's own end then finds it answered.
  const QELTransportFailure cancelled = reverseChannelCancelled();
  // Queued requests have no operation or gate yet. Moving them out under lock_ made this call
  // their sole owner, so their completions can be called directly.
  for (QUICDirectReverseRequest& request : snapshot->reliableReverseQueue) {
    if (request.completion) request.completion(std::unexpected(cancelled));
  }
  // Frees the messages and completions now; the snapshot itself may live on until the network
  // queue has run its job.
  snapshot->reliableReverseQueue.clear();
  if (snapshot->coalescibleReversePending && snapshot->coalescibleReversePending->completion) {
    snapshot->coalescibleReversePending->completion(std::unexpected(cancelled));
  }
  snapshot->coalescibleReversePending.reset();
  for (const auto& operation : {snapshot->reliableReverseActive, snapshot->coalescibleReverseActive}) {
    if (!operation) continue;
    {
      // This scope ends before finishThroughGate(), which takes the same lock again.
      std::lock_guard gate(operation->gate->lock);
      operation->readinessDeadline.cancel();
      operation->completionDeadline.cancel();
    }
    finishThroughGate(*operation, cancelled);
  }


  // The QUIC objects belong to the network queue: cancelled there, inline
  // when this is it. They are off the object already, so whatever their
  // cancellation completes finds nothing current.
  if (networkQueue_->isCurrent()) {
    cancelNetworkObjects(*snapshot);
  } else {
    // From another thread the cancellation is only queued when stop() returns; on the network
    // queue it has already happened.
    networkQueue_->post([snapshot] { cancelNetworkObjects(*snapshot); });
  }
  // Runs on the calling thread, possibly alongside the posted job, so cancelNetworkObjects() must
  // leave this vector alone.
  for (platform::TimerHandle& deadline : snapshot->incomingStreamDeadlines) deadline.cancel();
  if (snapshot->clientAttempt) abandonClientAttempt(snapshot->clientAttempt);

  // Comes last, so the reverse completions have run before the observer hears of the disconnect. A
  // repeated stop() still advances the generation but reports nothing here.
  setState(QUICDirectState::disconnected);
}

void QUICDirectTransport::cancelNetworkObjects(TeardownSnapshot& snapshot) {
  cancelStream(snapshot.quicStream);
  if (snapshot.connection != snapshot.quicStream) cancelStream(snapshot.connection);
  for (const auto& context : snapshot.serverGroups) {
    // Deadlines go before the streams and the group they watch; one left armed could fire later
    // for a group already torn down.
    context->authenticationDeadline.cancel();
    for (auto& [stream, deadline] : context->streamDeadlines) deadline.cancel();
    context->streamDeadlines.clear();
    for (const auto& stream : context->authenticationStreams) cancelStream(stream);
    if (context->group) context->group->cancel();
  }
  if (snapshot.listener) snapshot.listener->cancel();
  if (snapshot.dialledConnection) snapshot.dialledConnection->cancel();
  // The dial holds the socket, so it is cancelled after the connection that uses it.
  if (snapshot.dial) snapshot.dial->cancel();
  // May be the dialled connection again when the client keeps that as its group, and it is not
  // compared as the streams are, so cancel() has to tolerate a second call.
  if (snapshot.connectionGroup) snapshot.connectionGroup->cancel();
  if (snapshot.authenticatedServerGroup) snapshot.authenticatedServerGroup->cancel();
  for (const auto& stream : snapshot.mediaCreditStreams) cancelStream(stream);
  for (const auto& stream : snapshot.mediaReceiveCreditStreams) cancelStream(stream);
  for (const auto& stream : snapshot.incomingStreams) cancelStream(stream);
  for (const auto& operation : {snapshot.reliableReverseActive, snapshot.coalescibleReverseActive}) {
    // An operation may not have a stream yet, which cancelStream() accepts. stop() has already
    // settled its completion, so the stream's failure finds the gate finished.
    if (operation) cancelStream(operation->stream);
  }
  // Their messages were handed over in full and may still be on their way:
  // only the receiving side ends.
  for (const auto& stream : snapshot.completedReverseConnections) {
    if (stream) stream->stopSending(0);
  }
}

// --- the connected path ------------------------------------------------------

bool QUICDirectTransport::becomeConnected(std::shared_ptr<QuicConnection> group, std::shared_ptr<QuicStream> primaryStream,
                                          std::shared_ptr<QUICPathTiming> timing, std::uint64_t generation) {
  {
    std::lock_guard guard(lock_);
    // Check and installation share one hold of the lock: a stop() either came first and is noticed
    // here, or comes later and finds every field to tear down.
    if (generation != lifecycleGeneration_) return false;
    if (role_ == QUICDirectRole::server) {
      authenticatedServerGroup_ = std::move(group);
    } else {
      connectionGroup_ = std::move(group);
    }
    // Copied, not moved, because the read loop below still needs the pointer.
    quicStream_ = primaryStream;
    timing_ = std::move(timing);
    connectTime_ = clocks_.wallNow();
    connectInstant_ = clocks_.monotonicNow();
  }
  setState(QUICDirectState::connected);
  // Uses the parameter and not quicStream_, which an observer calling stop() from onStateChange
  // may just have emptied.
  readNextFrame(primaryStream);
  // True means that the path was installed, not that it is still up: the observer may already have
  // stopped it.
  return true;
}

}  // namespace qel::transport
