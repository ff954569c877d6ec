// The player's side of a direct path: dial the advertised endpoint, pin the
// host's certificate, prove the credential with the preface on the first
// stream, and keep that stream as the primary stream once the host's
// acknowledgement is accepted.
//
// Of the racing handlers of one attempt (the connection's state, the
// preface send, the acknowledgement and the deadline), the one that claims
// the attempt's once flag completes the caller's wait; the rest do nothing.
// Each first checks the attempt's generation: a late handler of an
// abandoned attempt cancels its own connection and touches no state.
#include <spdlog/logger.h>

#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_stream.hpp"
#include "platform/runtime/async_completion.hpp"
#include "transport/direct/quic_direct_client_auth_gate.hpp"
#include "transport/direct/quic_direct_options.hpp"
#include "transport/direct/quic_direct_transport.hpp"
#include "transport/p2p/once_flag.hpp"
#include "transport/p2p/quic_path_timing.hpp"
#include "transport/quic_transport_error.hpp"

namespace qel::transport {

using platform::quic::QuicConnection;
using platform::quic::QuicConnectionState;
using platform::quic::QuicError;
using platform::quic::QuicReceived;
using platform::quic::QuicStream;

// The shared record of one connect. The handlers of the deadline, the dial, the connection's
// state, the send and the receive each capture it by shared_ptr, so it outlives the transport if
// need be and the caller's completion can still be run.
struct QUICDirectTransport::ClientAttempt {
  ClientAttempt(std::uint64_t generation, const platform::Uuid& connectionId) : generation(generation), gate(connectionId) {}

  // The transport's lifecycleGeneration_ at the time of the connect. The attempt is current only
  // while the two are equal.
  const std::uint64_t generation;
  OnceFlag once;
  QUICDirectClientAuthGate gate;
  std::vector<std::uint8_t> preface;
  double deadlineSeconds = maximumAuthenticationDeadlineSeconds;
  ConnectCompletion completion;  // taken by the once flag's taker
  platform::TimerHandle deadline;
  // On the network queue only. The transport holds the dial and the
  // connection; the attempt only refers to them.
  std::weak_ptr<QUICDial> dial;
  // Weak because the connection's state handler captures the attempt: a strong pointer here would
  // close a cycle that keeps both alive.
  std::weak_ptr<QuicConnection> connection;
  // The group the attempt belongs to, when the dialled connection is one.
  bool hasOwningGroup = false;
  std::weak_ptr<QuicConnection> owningGroup;
  std::weak_ptr<QuicStream> stream;
  // Set just before the preface goes out, and handed to QUICPathTiming once the acknowledgement is
  // accepted.
  std::optional<platform::MonotonicClock::time_point> authenticationStartedAt;
};

namespace {

// The error goes through withoutPeerReason before it is classified, so the failure that is
// reported and returned to the caller is built from that form alone.
QELTransportFailure classifiedDirectFailure(const QuicError& error) {
  return QELTransportFailure::classify(transportError(withoutPeerReason(error)), QELTransportPath::direct);
}

// Each failure built here is marked retryable, a refused credential and an unsupported protocol
// included; only the category tells them apart.
QELTransportFailure directFailure(QELTransportFailureCategory category, std::string message, std::string detail) {
  return QELTransportFailure{.path = QELTransportPath::direct,
                             .category = category,
                             .message = std::move(message),
                             .technicalDetail = std::move(detail),
                             .retryable = true};
}

QELTransportFailure hostRejectedCredential(std::string detail) {
  return directFailure(QELTransportFailureCategory::authenticationRejected,
                       "The host rejected the direct-session credential.", std::move(detail));
}

// The set's default ordering compares std::string only, so the view has to become a string for the
// lookup.
bool contains(const std::set<std::string>& capabilities, std::string_view name) {
  return capabilities.contains(std::string(name));
}

}  // namespace

// --- connect -------------------------------------------------------------------

void QUICDirectTransport::connectToServer(const std::string& host, std::uint16_t port,
                                          const std::string& expectedFingerprint,
                                          const std::set<std::string>& peerCapabilities,
                                          const std::optional<QUICDirectClientAuth>& clientAuth, double timeoutSeconds,
                                          ConnectCompletion completion) {
  // The returned generation is dropped: a caller of this form has no cancellation hook tied to its
  // own attempt, unlike the awaitable form below.
  beginConnect(host, port, expectedFingerprint, peerCapabilities, clientAuth, timeoutSeconds, completion);
}

// The arguments are taken by value so that they live in the coroutine's frame. The start lambda
// refers to them, and the frame outlasts the co_await that runs it.
asio::awaitable<std::expected<void, QUICDirectError>> QUICDirectTransport::connectToServer(
    std::string host, std::uint16_t port, std::string expectedFingerprint, std::set<std::string> peerCapabilities,
    std::optional<QUICDirectClientAuth> clientAuth, double timeoutSeconds) {
  using Result = std::expected<void, QUICDirectError>;
  auto start = [&](platform::Completer<Result> done) -> platform::CompletionCleanup {
    ConnectCompletion completion = [done = std::move(done)](Result result) { done(std::move(result)); };
    const auto generation =
        beginConnect(host, port, expectedFingerprint, peerCapabilities, clientAuth, timeoutSeconds, completion);
    // A refused connect has already run the completion with its error, so there is no attempt for
    // a cancellation to stop.
    if (!generation) return {};
    // The caller's task was cancelled: the stop moves the generation on, and
    // the attempt's handlers end it. The generation is read under the lock
    // and stop() called after releasing it: stop() takes the same lock.
    return [weak = weak_from_this(), generation = *generation] {
      const auto self = weak.lock();
      if (!self) return;
      bool current = false;
      {
        std::lock_guard guard(self->lock_);
        // Guards a later connect from an old cancellation: if this attempt had generation 4 and a
        // new one has since moved the transport to 5, the comparison fails and the new attempt
        // runs on.
        current = self->lifecycleGeneration_ == generation;
      }
      if (current) self->stop();
    };
  };
  try {
    co_return co_await platform::awaitCompletion<Result>(std::move(start));
  } catch (const std::system_error& error) {
    // Only an aborted wait becomes the cancelled result after the try block; any other system
    // error goes on to the caller as an exception.
    if (error.code() != asio::error::operation_aborted) throw;
  }
  co_return std::unexpected(QUICDirectError::cancelled());
}

// Returns the new attempt's generation, or nothing when the connect is refused. The completion
// comes by reference because a refusal calls it in place, while an accepted connect moves it into
// the attempt.
std::optional<std::uint64_t> QUICDirectTransport::beginConnect(const std::string& host, std::uint16_t port,
                                                               const std::string& expectedFingerprint,
                                                               const std::set<std::string>& peerCapabilities,
                                                               const std::optional<QUICDirectClientAuth>& clientAuth,
                                                               double timeoutSeconds, ConnectCompletion& completion) {
  const auto refuse = [&](QUICDirectError error) -> std::optional<std::uint64_t> {
    if (completion) completion(std::unexpected(std::move(error)));
    return std::nullopt;
  };
  if (role_ != QUICDirectRole::client) {
    return refuse(QUICDirectError::wrongRole("connectToServer requires .client role"));
  }
  // The order matters: clientAuth is dereferenced only after it is known to hold a value. A
  // credential past its expiry still gets through, since isWellFormed compares the expiry with no
  // clock. An endpoint that lacks both capabilities is reported here, as a rejected
  // authentication, not as an unsupported protocol.
  if (!contains(peerCapabilities, clientAuthCapability) || !clientAuth || !clientAuth->isWellFormed()) {
    return refuse(QUICDirectError::transport(
        directFailure(QELTransportFailureCategory::authenticationRejected,
                      "The host did not provide a valid direct-session credential.",
                      "Missing, malformed, or unsupported client-auth-v1 endpoint proof.")));
  }
  if (!contains(peerCapabilities, singleBidiCarrierCapability)) {
    return refuse(QUICDirectError::transport(directFailure(QELTransportFailureCategory::unsupportedProtocol,
                                                           "The host needs a newer direct-connection protocol.",
                                                           "The endpoint did not advertise single-bidi-carrier-v1.")));
  }
  std::uint64_t generation = 0;
  std::shared_ptr<QUICDial> previousDial;
  std::shared_ptr<QuicConnection> previousConnection;
  {
    std::lock_guard guard(lock_);
    // Only a transport at rest may start: disconnected, or failed after an earlier attempt. A
    // refusal here leaves the generation as it was, so the attempt or session in progress is not
    // disturbed.
    if (state_ != QUICDirectState::disconnected && state_ != QUICDirectState::failed) {
      return refuse(QUICDirectError::invalidState("Cannot connect in state " + std::string(platform::toWire(state_))));
    }
    // From this point handlers of earlier attempts are stale. If the failed attempt had generation
    // 7, the counter is now 8 and their checks no longer match.
    generation = ++lifecycleGeneration_;
    // What a failed attempt left behind is let go now.
    previousDial = std::move(dial_);
    // Both pointers are taken out under the lock but cancelled later on the network queue, so no
    // cancel handler runs while lock_ is held here.
    previousConnection = std::move(dialledConnection_);
    dial_.reset();
    dialledConnection_.reset();
  }
  if (previousDial || previousConnection) {
    networkQueue_->post([previousDial, previousConnection] {
      if (previousConnection) previousConnection->cancel();
      if (previousDial) previousDial->cancel();
    });
  }
  // Called with lock_ released, as at the other setState calls in these methods; the lock is then
  // taken again for the fields below.
  setState(QUICDirectState::starting);
  {
    std::lock_guard guard(lock_);
    tlsFingerprint_ = expectedFingerprint;
    latestFailure_.reset();
    peerCapabilities_ = peerCapabilities;
  }
  logger_->info("Connecting to QUIC P2P server (v2): {}:{}", host, port);
  authenticateClientConnection(host, port, directClientConfiguration(expectedFingerprint), *clientAuth,
                               timeoutSeconds, generation, std::move(completion));
  return generation;
}

void QUICDirectTransport::authenticateClientConnection(std::string host, std::uint16_t port,
                                                       platform::quic::QuicClientConfiguration configuration,
                                                       const QUICDirectClientAuth& clientAuth, double timeoutSeconds,
                                                       std::uint64_t generation, ConnectCompletion completion) {
  // Encoding comes before the attempt exists, so a credential that can't be encoded arms no timer
  // and starts no dial.
  auto preface = QUICDirectAuthWire::encodeClientAuthPreface(clientAuth);
  if (!preface) {
    completion(std::unexpected(QUICDirectError::transport(
        directFailure(QELTransportFailureCategory::authenticationRejected,
                      "The direct-session credential was malformed.", "Could not encode client-auth-v1 preface."))));
    return;
  }
  auto attempt = std::make_shared<ClientAttempt>(generation, clientAuth.connectionId);
  attempt->preface = std::move(*preface);
  attempt->completion = std::move(completion);
  // The caller's timeout is clamped, and the clamped value is the one the timer uses and the
  // timeout message quotes.
  attempt->deadlineSeconds = clampedAuthenticationDeadline(timeoutSeconds);
  bool current = false;
  {
    // The generation check and the store share one lock, so a stop that came in since beginConnect
    // can't be followed by a stale attempt landing in clientAttempt_.
    std::lock_guard guard(lock_);
    current = lifecycleGeneration_ == generation;
    if (current) clientAttempt_ = attempt;
  }
  // Neither the timer nor the dial has been started yet, so completing the caller as cancelled is
  // all the cleanup there is.
  if (!current) {
    abandonClientAttempt(attempt);
    return;
  }
  // One deadline covers the handshake, the preface and the acknowledgement.
  attempt->deadline = networkQueue_->after(deadlineInterval(attempt->deadlineSeconds),
                                           [weak = weak_from_this(), attempt] {
                                             // The timer holds the transport weakly, so a pending
                                             // deadline doesn't keep it alive. If the transport is
                                             // gone, the attempt is still completed as cancelled;
                                             // otherwise the caller would wait for ever.
                                             if (const auto self = weak.lock()) {
                                               self->handleClientAuthDeadline(attempt);
                                             } else if (attempt->once.trySet()) {
                                               finishAttempt(attempt, std::unexpected(QUICDirectError::cancelled()));
                                             }
                                           });
  networkQueue_->post([weak = weak_from_this(), attempt, host = std::move(host), port,
                       configuration = std::move(configuration)]() mutable {
    const auto self = weak.lock();
    // A stop may have come while this task was queued; then no dial is started at all.
    if (!self || !self->isAttemptGenerationCurrent(attempt)) {
      if (attempt->once.trySet()) finishAttempt(attempt, std::unexpected(QUICDirectError::cancelled()));
      return;
    }
    auto dial = self->network_->dial(std::move(host), port, std::move(configuration),
                                     [weak, attempt](std::expected<Connection, QuicError> dialled) {
                                       if (const auto self = weak.lock()) {
                                         self->handleClientConnectionState(attempt, std::move(dialled));
                                       } else if (attempt->once.trySet()) {
                                         finishAttempt(attempt, std::unexpected(QUICDirectError::cancelled()));
                                       }
                                     });
    attempt->dial = dial;
    bool current = false;
    {
      // Checked again because the generation may have moved while the dial was being started.
      // Comparing and storing under one lock means that dial_ never receives the dial of an
      // abandoned attempt.
      std::lock_guard guard(self->lock_);
      current = self->lifecycleGeneration_ == attempt->generation;
      if (current) self->dial_ = dial;
    }
    // The transport did not take this dial, so a later stop would not find it in dial_; it has to
    // be cancelled here.
    if (!current) dial->cancel();
  });
}

// Takes lock_ itself, so code that already holds the lock compares the generations directly. The
// answer can be out of date once it returns, which is why the places that store a dial, connection
// or stream compare again under the lock.
bool QUICDirectTransport::isAttemptGenerationCurrent(const Attempt& attempt) const {
  std::lock_guard guard(lock_);
  return lifecycleGeneration_ == attempt->generation;
}

// For an attempt that has not touched the network: it completes the caller and cancels no
// connection.
void QUICDirectTransport::abandonClientAttempt(const Attempt& attempt) {
  if (attempt->once.trySet()) finishAttempt(attempt, std::unexpected(QUICDirectError::cancelled()));
}

// The caller must already hold the attempt's once flag; nothing here guards against two handlers
// arriving together.
void QUICDirectTransport::finishAttempt(const Attempt& attempt, std::expected<void, QUICDirectError> result) {
  attempt->deadline.cancel();
  // Moved out before the call, so that the attempt no longer holds the callback or what it
  // captures, even if a handler keeps the attempt alive for longer.
  auto completion = std::exchange(attempt->completion, nullptr);
  if (completion) completion(std::move(result));
}

namespace {

// Either pointer may have expired or never been set, depending on how far the attempt got; lock()
// then gives null and that half is skipped.
void cancelAttemptConnection(const std::weak_ptr<QuicConnection>& connection, const std::weak_ptr<QUICDial>& dial) {
  if (const auto dialled = connection.lock()) dialled->cancel();
  if (const auto held = dial.lock()) held->cancel();
}

}  // namespace

// To be called with the once flag taken, so a state change caused by the cancel below finds the
// flag set and does nothing. The caller is completed last, after setState(failed), a state from
// which beginConnect accepts a retry. With cancelConnection false, a connection held in
// dialledConnection_ stays there; the next beginConnect cancels it if it is still held.
void QUICDirectTransport::failClientAttempt(const Attempt& attempt, const QELTransportFailure& failure,
                                            bool cancelConnection) {
  reportFailure(failure);
  setState(QUICDirectState::failed);
  if (cancelConnection) cancelAttemptConnection(attempt->connection, attempt->dial);
  finishAttempt(attempt, std::unexpected(QUICDirectError::transport(failure)));
}

// The dial's outcome stands for the connection's state changes up to ready.
void QUICDirectTransport::handleClientConnectionState(const Attempt& attempt,
                                                      std::expected<Connection, QuicError> dialled) {
  if (!isAttemptGenerationCurrent(attempt)) {
    if (!attempt->once.trySet()) return;
    // This connection has been stored neither in the attempt nor in the transport, so it is
    // cancelled directly, and the helper below gets an empty pointer in its place.
    if (dialled) (*dialled)->cancel();
    cancelAttemptConnection({}, attempt->dial);
    finishAttempt(attempt, std::unexpected(QUICDirectError::cancelled()));
    return;
  }
  if (!dialled) {
    if (!attempt->once.trySet()) return;
    // The dial gave no connection, so there is nothing to cancel.
    failClientAttempt(attempt, classifiedDirectFailure(dialled.error()), false);
    return;
  }
  const Connection connection = *dialled;
  attempt->connection = connection;
  bool current = false;
  {
    std::lock_guard guard(lock_);
    // The check at the top released the lock, so the generation is compared again in the same
    // critical section that publishes the connection.
    current = lifecycleGeneration_ == attempt->generation;
    if (current) {
      dialledConnection_ = connection;
      // For a group, the same connection is stored as connectionGroup_ too, and the attempt
      // remembers it so that the acknowledgement can be matched against the group it was dialled
      // for.
      if (dialledConnectionIsGroup_) {
        connectionGroup_ = connection;
        attempt->hasOwningGroup = true;
        attempt->owningGroup = connection;
      }
    }
  }
  if (!current) {
    connection->cancel();
    if (attempt->once.trySet()) finishAttempt(attempt, std::unexpected(QUICDirectError::cancelled()));
    return;
  }
  // Installed before the preface is sent, so that a connection lost during authentication ends the
  // attempt at once instead of at the deadline.
  connection->setStateHandler(
      [weak = weak_from_this(), attempt](QuicConnectionState state, const std::optional<QuicError>& error) {
        if (const auto self = weak.lock()) self->handleClientConnectionEnded(attempt, state, error);
      });
  sendClientAuthPreface(attempt);
}

void QUICDirectTransport::handleClientConnectionEnded(const Attempt& attempt, QuicConnectionState state,
                                                      const std::optional<QuicError>& error) {
  // Other states are passed over before the once flag is touched; claiming it for one of them
  // would leave the caller without a result.
  if (state != QuicConnectionState::failed && state != QuicConnectionState::cancelled) return;
  // After a successful connect the flag is already taken, so a connection that drops later has no
  // effect through this handler.
  if (!attempt->once.trySet()) return;
  if (!isAttemptGenerationCurrent(attempt)) {
    cancelAttemptConnection(attempt->connection, attempt->dial);
    finishAttempt(attempt, std::unexpected(QUICDirectError::cancelled()));
    return;
  }
  if (state == QuicConnectionState::failed && error) {
    failClientAttempt(attempt, classifiedDirectFailure(*error), false);
    return;
  }
  finishAttempt(attempt, std::unexpected(QUICDirectError::cancelled()));
}

void QUICDirectTransport::sendClientAuthPreface(const Attempt& attempt) {
  // A second ready report finds the gate past readyToSendPreface.
  if (!attempt->gate.beginWaitingForAcknowledgement()) return;
  attempt->authenticationStartedAt = clocks_.monotonicNow();
  const auto connection = attempt->connection.lock();
  // An expired connection is turned into a stream-opening error, so both cases leave through
  // prefaceFailed below.
  auto opened = connection ? connection->openStream(true)
                           : std::unexpected(QuicError::make(platform::quic::QuicErrorKind::cancelled, "connection gone"));
  // Captures this directly, which holds only because it is called within this method and never
  // stored.
  const auto prefaceFailed = [this, attempt](const QuicError& error) {
    if (!attempt->once.trySet()) return;
    attempt->gate.fail();
    failClientAttempt(attempt, classifiedDirectFailure(error), false);
  };
  if (!opened) {
    prefaceFailed(opened.error());
    return;
  }
  const Stream stream = *opened;
  attempt->stream = stream;
  {
    std::lock_guard guard(lock_);
    // Despite its name, connection_ holds the authentication stream here.
    // isCurrentAuthenticationAttempt later compares it with the attempt's own stream.
    if (lifecycleGeneration_ == attempt->generation) connection_ = stream;
  }
  stream->send(attempt->preface, false, [weak = weak_from_this(), attempt](std::expected<void, QuicError> sent) {
    const auto self = weak.lock();
    if (!self) {
      if (attempt->once.trySet()) finishAttempt(attempt, std::unexpected(QUICDirectError::cancelled()));
      return;
    }
    if (!sent) {
      if (!attempt->once.trySet()) return;
      // The gate is failed only once the flag is won, so a late send error can't disturb an
      // attempt that another handler has settled.
      attempt->gate.fail();
      if (!self->isAttemptGenerationCurrent(attempt)) {
        cancelAttemptConnection(attempt->connection, attempt->dial);
        finishAttempt(attempt, std::unexpected(QUICDirectError::cancelled()));
        return;
      }
      self->failClientAttempt(attempt, classifiedDirectFailure(sent.error()), false);
      return;
    }
    // The send worked but the attempt was abandoned meanwhile: its connection is cancelled and no
    // acknowledgement is awaited.
    if (!self->isAttemptGenerationCurrent(attempt)) {
      if (!attempt->once.trySet()) return;
      cancelAttemptConnection(attempt->connection, attempt->dial);
      finishAttempt(attempt, std::unexpected(QUICDirectError::cancelled()));
      return;
    }
    const auto stream = attempt->stream.lock();
    // Without the stream no receive can be started; the once flag stays free, and the deadline or
    // the connection's state handler ends the attempt.
    if (!stream) return;
    // Both size arguments are 18: marker, version and the 16 bytes of the identifier. What the
    // host sends next on this stream is left for readNextFrame.
    constexpr std::size_t length = QUICDirectAuthWire::acknowledgementLength;
    stream->receive(length, length, [weak, attempt](std::expected<QuicReceived, QuicError> received) {
      if (const auto self = weak.lock()) {
        self->handleClientAcknowledgement(attempt, std::move(received));
      } else if (attempt->once.trySet()) {
        finishAttempt(attempt, std::unexpected(QUICDirectError::cancelled()));
      }
    });
  });
}

// Must be called with lock_ held: it reads connection_, state_ and connectionGroup_ without
// locking.
bool QUICDirectTransport::isCurrentAuthenticationAttempt(const Attempt& attempt) const {
  const auto stream = attempt->stream.lock();
  // The null test is needed because an expired stream locks to null, and two null pointers would
  // compare equal. The group test below has it for the same reason.
  if (!connection_ || connection_ != stream || state_ != QUICDirectState::starting) return false;
  if (attempt->hasOwningGroup) return connectionGroup_ && connectionGroup_ == attempt->owningGroup.lock();
  return true;
}

void QUICDirectTransport::handleClientAcknowledgement(const Attempt& attempt,
                                                      std::expected<QuicReceived, QuicError> received) {
  // The flag is claimed before anything is examined, so a deadline that fires during the checks
  // can't fail an attempt that is about to succeed.
  if (!attempt->once.trySet()) return;
  bool current = false;
  {
    std::lock_guard guard(lock_);
    // The generation alone is not enough: the stream, the group and the starting state must also
    // still be those of this attempt.
    current = lifecycleGeneration_ == attempt->generation && isCurrentAuthenticationAttempt(attempt);
  }
  if (!current) {
    cancelAttemptConnection(attempt->connection, attempt->dial);
    finishAttempt(attempt, std::unexpected(QUICDirectError::cancelled()));
    return;
  }
  if (!received) {
    failClientAttempt(attempt, classifiedDirectFailure(received.error()), false);
    return;
  }
  if (!received->bytes.empty() && attempt->gate.acceptAcknowledgement(received->bytes)) {
    // The order counts. The stream and timing are in place before the state says connected,
    // reading starts after that, and the caller is completed last, so its continuation finds the
    // session set up.
    installAuthenticatedClientStream(attempt);
    setState(QUICDirectState::connected);
    readNextFrame(attempt->stream.lock());
    startMediaCreditStreamsIfNegotiated();
    logger_->info("QUIC P2P connected after client-auth-v1 acknowledgement");
    finishAttempt(attempt, {});
    return;
  }
  // The host did answer, so the connection may still be open; passing true cancels it, unlike the
  // transport errors above.
  failClientAttempt(attempt, hostRejectedCredential("Host acknowledgement was absent or invalid."), true);
}

void QUICDirectTransport::installAuthenticatedClientStream(const Attempt& attempt) {
  const auto connection = attempt->connection.lock();
  std::lock_guard guard(lock_);
  // timing_ becomes null if the connection has already gone, so its users have to allow for that.
  timing_ = connection ? QUICPathTiming::make(connection, attempt->authenticationStartedAt, clocks_) : nullptr;
  quicStream_ = attempt->stream.lock();
  connectTime_ = clocks_.wallNow();
  // The same moment on the monotonic clock, which a change of the wall time doesn't shift.
  connectInstant_ = clocks_.monotonicNow();
}

void QUICDirectTransport::handleClientAuthDeadline(const Attempt& attempt) {
  if (!attempt->once.trySet()) return;
  // Read before fail(), which would overwrite the one fact that tells the two timeouts below
  // apart.
  const auto prior = attempt->gate.state();
  attempt->gate.fail();
  if (!isAttemptGenerationCurrent(attempt)) {
    cancelAttemptConnection(attempt->connection, attempt->dial);
    finishAttempt(attempt, std::unexpected(QUICDirectError::cancelled()));
    return;
  }
  // A gate still at readyToSendPreface means the handshake never finished, which counts as
  // timedOut. Once past that state, the host had its chance to answer the preface, so silence
  // counts as a rejected credential.
  const QELTransportFailure failure =
      prior == QUICDirectClientAcknowledgementPolicy::State::readyToSendPreface
          ? directFailure(QELTransportFailureCategory::timedOut,
                          "The direct connection to the host did not respond in time.",
                          "Raw QUIC handshake timed out before client-auth-v1 could start.")
          : hostRejectedCredential("Client-auth-v1 acknowledgement timed out after " +
                                   secondsText(attempt->deadlineSeconds) + " seconds.");
  failClientAttempt(attempt, failure, true);
}

}  // namespace qel::transport
