// The host's side of a direct path: the listener, the single-use
// credential and its rotation, and the admission of connection groups until
// one proves the credential and is promoted to the connected path.
//
// Every group, stream and window runs on the network queue. A handler holds
// the transport and its group's context weakly and first asks, under the
// lock, whether its context is still the one entered for its group: one that
// lost a race does nothing. Nothing read from a peer is logged, and the
// credential never is.
#include <algorithm>
#include <future>
#include <limits>

#include <spdlog/logger.h>

#include "platform/data/random.hpp"
#include "platform/quic/quic_connection.hpp"
#include "platform/quic/quic_stream.hpp"
#include "transport/direct/quic_direct_options.hpp"
#include "transport/direct/quic_direct_tls_identity.hpp"
#include "transport/direct/quic_direct_transport.hpp"
#include "transport/p2p/quic_path_timing.hpp"
#include "transport/quic_transport_error.hpp"

namespace qel::transport {

using platform::quic::QuicConnection;
using platform::quic::QuicConnectionState;
using platform::quic::QuicError;
using platform::quic::QuicReceived;
using platform::quic::QuicStream;
using platform::quic::QuicStreamState;

namespace {

// Five minutes. With the rotation interval below at 240'000 ms, a fresh credential replaces the
// old one 60 seconds before the old one runs out, so the endpoint on offer does not go stale while
// the server waits.
constexpr std::uint64_t credentialLifetimeMs = 300'000;
constexpr auto rotationInterval = std::chrono::milliseconds(240'000);
// Seconds a group has from admission to promotion. A stream's window is half of it: a group whose
// first stream stalls from the outset loses that stream at 0.75 s and still has about 0.75 s to
// prove itself on another.
constexpr double groupWindowSeconds = 1.5;
constexpr double streamWindowSeconds = 0.75;

// Ends both directions, which QUIC closes separately: the reset abandons what this side would
// send, and stopSending asks the peer to give up its half. A null stream is accepted and ignored.
void cancelCandidateStream(const std::shared_ptr<QuicStream>& stream) {
  if (!stream) return;
  stream->reset(0);
  stream->stopSending(0);
}

// A wall clock set before 1970 gives a negative count, which would turn into a huge unsigned time
// if cast as it is. It is clamped to 0 instead.
std::uint64_t wallMilliseconds(const platform::Clocks& clocks) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clocks.wallNow().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The tick count is taken without a duration cast, so the result is in nanoseconds just as long as
// that is the tick of the monotonic clock. Changing the clock's duration type means adding a cast
// here.
std::uint64_t uptimeNanoseconds(const platform::Clocks& clocks) {
  const auto ns = clocks.monotonicNow().time_since_epoch().count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The message is fixed text, and the particular reason goes into technicalDetail, so callers must
// pass a detail that holds neither peer text nor the credential. The failure is marked retryable.
QELTransportFailure hostRefusedCredential(std::string detail) {
  return QELTransportFailure{.path = QELTransportPath::direct,
                             .category = QELTransportFailureCategory::authenticationRejected,
                             .message = "The host rejected the direct-session credential.",
                             .technicalDetail = std::move(detail),
                             .retryable = true};
}

// Runs `work` on `queue` and waits for it: inline on the queue itself, by
// driving a manual queue from its owner, else by blocking.
template <class T>
T runOnQueue(platform::RunLoop& queue, std::move_only_function<T()> work) {
  // Posting and then waiting from the queue's own thread would wait for work that cannot start
  // until this call returns, hence the inline run.
  if (queue.isCurrent()) return work();
  // The promise is shared because the posted closure must be able to own it independently of this
  // stack frame.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  queue.post([promise, work = std::move(work)]() mutable { promise->set_value(work()); });
  // The zero-second wait is a poll: it lets driveUntil test for completion without blocking the
  // thread that has to run the work. The get() below then waits for whatever is still outstanding.
  queue.driveUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return future.get();
}

// Work that touches QUIC objects from wherever the caller is.
void onQueue(platform::RunLoop& queue, std::move_only_function<void()> work) {
  // On the queue the work has finished when this returns; elsewhere it may run much later.
  // Closures passed here must therefore own what they touch, as the callers do by moving contexts
  // and listeners in.
  if (queue.isCurrent()) {
    work();
  } else {
    queue.post(std::move(work));
  }
}

}  // namespace

// --- start -------------------------------------------------------------------

std::expected<QUICDirectClientAuth, QUICDirectError> QUICDirectTransport::issueClientAuthCredential() const {
  ClientAuthSecret secret{};
  // A failure of the random source is passed up as an error; no credential is made from a partly
  // filled secret.
  if (auto filled = platform::tryFillRandom(secret); !filled) {
    return std::unexpected(QUICDirectError::tlsGenerationFailed("Failed to generate direct-session credential (" +
                                                                std::to_string(filled.error().gnutlsStatus) + ")"));
  }
  const std::uint64_t now = wallMilliseconds(clocks_);
  // Written as a subtraction from the maximum so that the test itself cannot wrap. Past this point
  // now + credentialLifetimeMs fits: a clock at 1'700'000'000'000 gives an expiry of
  // 1'700'000'300'000.
  if (now > std::numeric_limits<std::uint64_t>::max() - credentialLifetimeMs) {
    return std::unexpected(
        QUICDirectError::tlsGenerationFailed("System clock overflowed while creating direct-session credential"));
  }
  QUICDirectClientAuth credential;
  credential.version = 1;
  credential.connectionId = platform::Uuid::generate();
  credential.secret = encodeClientAuthSecret(secret);
  credential.expiresAtMs = now + credentialLifetimeMs;
  // The raw bytes are no longer needed once the encoded form is in the credential, so they are
  // overwritten before the stack frame goes.
  std::ranges::fill(secret, 0);
  return credential;
}

// The caller holds lock_. The policy is replaced as a whole, so the pending groups, stream counts
// and proof owner recorded in the former one go with it; a caller that already has groups entered
// must drop them in the same lock hold, as rotation does. Both clocks are sampled here, and
// verification later passes both again.
void QUICDirectTransport::installServerAuthPolicy(const QUICDirectClientAuth& credential) {
  serverAuthPolicy_ =
      QUICDirectServerAuthPolicy::make(credential, wallMilliseconds(clocks_), uptimeNanoseconds(clocks_));
}

// Prepares identity, credential, listener and endpoint in that order, and opens for peers as the
// last step. The lock is not held across the slow steps; instead the generation taken at the start
// is compared again afterwards, and a changed one means the run was ended from elsewhere. The STUN
// arguments have no effect.
std::expected<QUICDirectEndpoint, QUICDirectError> QUICDirectTransport::startServer(const std::string& stunServer,
                                                                                   std::uint16_t stunPort,
                                                                                   std::function<bool()> isCancelled) {
  (void)stunServer;
  (void)stunPort;
  if (role_ != QUICDirectRole::server) {
    return std::unexpected(QUICDirectError::wrongRole("startServer requires .server role"));
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    // A server may be started afresh after a failure as well as after a disconnect; in the other
    // states a run is already under way.
    if (state_ != QUICDirectState::disconnected && state_ != QUICDirectState::failed) {
      return std::unexpected(
          QUICDirectError::invalidState("Cannot start server in state " + std::string(platform::toWire(state_))));
    }
    // Raising the counter makes timers and listener callbacks of an earlier run stale, since they
    // carry the generation they were created under.
    generation = ++lifecycleGeneration_;
  }
  setState(QUICDirectState::starting);
  const auto cancelled = [&] { return isCancelled && isCancelled(); };

  auto identity = makeDirectTLSIdentity(clocks_);
  if (!identity) return std::unexpected(identity.error());
  // The caller's callback is run before the lock is taken, so it may call back into the transport
  // without deadlocking on lock_.
  const bool taskCancelled = cancelled();
  {
    std::lock_guard guard(lock_);
    if (lifecycleGeneration_ != generation || taskCancelled) return std::unexpected(QUICDirectError::cancelled());
    tlsIdentity_ = identity->identity;
    tlsFingerprint_ = identity->fingerprint;
  }

  auto credential = issueClientAuthCredential();
  if (!credential) return std::unexpected(credential.error());
  {
    std::lock_guard guard(lock_);
    installServerAuthPolicy(*credential);
  }
  // Just the first 16 characters of the fingerprint are logged, enough to tell one identity from
  // another. The credential made above is left out.
  logger_->info("Generated TLS identity, fingerprint: {}...", identity->fingerprint.substr(0, 16));

  auto listener = startListener(generation);
  if (!listener) return std::unexpected(listener.error());
  const std::uint16_t port = (*listener)->port();

  if (cancelled() || lifecycleGeneration() != generation) {
    // The listener belongs to the network queue, so its cancellation is sent there. The closure
    // keeps its own reference because this function returns at once.
    onQueue(*networkQueue_, [listener = *listener] { listener->cancel(); });
    return std::unexpected(QUICDirectError::cancelled());
  }
  QUICDirectEndpoint endpoint;
  endpoint.host = primaryLocalAddress(*interfaces_);
  endpoint.port = port;
  endpoint.tlsFingerprint = identity->fingerprint;
  endpoint.localPort = port;
  endpoint.protocolHint = std::string(nativeProtocolHint);
  endpoint.capabilities = advertisedDirectCapabilities();
  endpoint.clientAuth = *credential;
  {
    std::lock_guard guard(lock_);
    // Rotation needs this stored copy: it swaps the credential inside it and hands out the rest,
    // host, port and fingerprint, unchanged.
    endpoint_ = endpoint;
  }
  scheduleClientAuthRotation(generation);
  // A stop() that came in meanwhile owns the state now.
  if (lifecycleGeneration() != generation) return std::unexpected(QUICDirectError::cancelled());
  // Until this state is set, handleIncomingConnectionGroup turns groups away, although the
  // listener is already accepting them. Everything admission relies on is therefore in place
  // before the first group gets in.
  setState(QUICDirectState::waitingForPeer);
  logger_->info("QUIC P2P server ready: {}:{} (local:{})", endpoint.host, port, port);
  return endpoint;
}

std::expected<std::shared_ptr<QUICDirectListener>, QUICDirectError> QUICDirectTransport::startListener(
    std::uint64_t generation) {
  platform::quic::QuicIdentity identity;
  {
    std::lock_guard guard(lock_);
    if (tlsIdentity_) identity = *tlsIdentity_;
  }
  using Result = std::expected<std::shared_ptr<QUICDirectListener>, QUICDirectError>;
  // The closure can hold a plain this because runOnQueue does not return before it has run. The
  // generation is captured by value and, thanks to mutable, can be altered inside as a marker.
  return runOnQueue<Result>(*networkQueue_, [this, generation, identity = std::move(identity)]() mutable -> Result {
    // This handler outlives the call, so it holds the transport weakly and carries its generation.
    // A group that arrives after the transport has gone, or after the run has ended, is cancelled
    // on the spot and not left open without an owner.
    auto onGroup = [weak = weak_from_this(), generation](std::shared_ptr<QuicConnection> group) {
      const auto self = weak.lock();
      if (!self || self->lifecycleGeneration() != generation) {
        group->cancel();
        return;
      }
      self->handleIncomingConnectionGroup(std::move(group));
    };
    auto made = network_->listen(directServerConfiguration(identity), std::move(onGroup));
    if (!made) {
      logger_->error("QUIC listener failed: {}", made.error().description());
      return std::unexpected(QUICDirectError::listenerFailed(made.error().description()));
    }
    auto listener = std::move(*made);
    // Port 0 would be useless in the endpoint, as a client could not dial it, so the listener is
    // given up and the start fails.
    if (listener->port() == 0) {
      listener->cancel();
      return std::unexpected(QUICDirectError::listenerFailed("No port assigned"));
    }
    {
      std::lock_guard guard(lock_);
      // The check and the store share one lock hold. Were they apart, a run ending in between
      // could leave a listener in listener_ that nobody cancels.
      if (lifecycleGeneration_ == generation) {
        listener_ = listener;
      } else {
        generation = 0;  // stopped meanwhile: the listener is nobody's
      }
    }
    // The cancel comes after the lock is released, so lock_ is not held while the QUIC layer runs.
    if (generation == 0) {
      listener->cancel();
      return std::unexpected(QUICDirectError::cancelled());
    }
    logger_->info("QUIC listener ready on port {}", listener->port());
    return listener;
  });
}

// --- rotation ----------------------------------------------------------------

void QUICDirectTransport::scheduleClientAuthRotation(std::uint64_t generation) {
  // The timer fires once. Each successful rotation arms the next through
  // rotateClientAuthCredential, so the chain ends by itself when a rotation is skipped or fails.
  auto task = networkQueue_->after(rotationInterval, [weak = weak_from_this(), generation] {
    if (const auto self = weak.lock()) self->runClientAuthRotation(generation);
  });
  std::lock_guard guard(lock_);
  // At most one rotation stays scheduled: a rotation asked for directly replaces the pending timer
  // and restarts the full interval.
  if (credentialRotationPending_) credentialRotationTask_.cancel();
  credentialRotationTask_ = std::move(task);
  credentialRotationPending_ = true;
}

void QUICDirectTransport::runClientAuthRotation(std::uint64_t generation) {
  {
    std::lock_guard guard(lock_);
    // A timer from an earlier run, or one that fires after a peer was promoted, ends here without
    // arming another.
    if (lifecycleGeneration_ != generation || state_ != QUICDirectState::waitingForPeer) return;
  }
  auto rotated = rotateClientAuthCredential();
  if (!rotated) {
    logger_->error("Failed to rotate direct-session credential: {}", rotated.error().description());
    // The old credential has about a minute left when the timer fires. Waiting on would soon mean
    // offering an endpoint no client can use, so the server fails openly.
    failServerAuthentication("Could not rotate the expiring direct-session credential.");
    return;
  }
  logger_->info("Rotated expiring direct-session credential");
  // Called without the lock and after the new policy is in force, so a client given this endpoint
  // straight away can already be admitted with it.
  if (onEndpointRotated) onEndpointRotated(*rotated);
}

// Swaps the credential of a waiting server while the listener, port and TLS identity stay as they
// are. Groups still in the middle of proving the old credential are dropped and have to connect
// again.
std::expected<QUICDirectEndpoint, QUICDirectError> QUICDirectTransport::rotateClientAuthCredential() {
  if (role_ != QUICDirectRole::server) {
    return std::unexpected(QUICDirectError::wrongRole("rotateClientAuthCredential requires .server role"));
  }
  auto credential = issueClientAuthCredential();
  if (!credential) return std::unexpected(credential.error());
  std::vector<GroupContext> contexts;
  QUICDirectEndpoint endpoint;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    if (state_ != QUICDirectState::waitingForPeer || !endpoint_) {
      return std::unexpected(QUICDirectError::invalidState("Credential rotation requires a waiting server"));
    }
    // The contexts are copied out and the map emptied under the lock; the cancelling follows
    // outside it. Callbacks set off by the cancelling then find their context no longer entered
    // and do nothing.
    for (auto& [key, context] : serverConnectionGroups_) contexts.push_back(context);
    serverConnectionGroups_.clear();
    // Policy and stored endpoint change in one lock hold, so the credential on offer and the one
    // being checked cannot be seen to differ.
    installServerAuthPolicy(*credential);
    endpoint_->clientAuth = *credential;
    endpoint = *endpoint_;
    // The generation is read and not raised: the listener's callback compares against it, and a
    // new number would make the running listener refuse each further group.
    generation = lifecycleGeneration_;
  }
  onQueue(*networkQueue_, [contexts = std::move(contexts)] {
    for (const auto& context : contexts) cancelServerGroupContext(context);
  });
  scheduleClientAuthRotation(generation);
  return endpoint;
}

// --- groups ------------------------------------------------------------------

bool QUICDirectTransport::isEnteredContext(const GroupContext& context) const {
  // The caller holds lock_. The key is a raw address, which a later group may reuse once the first
  // is freed, so finding the key is not enough: the stored context must also be the very same
  // object.
  const auto found = serverConnectionGroups_.find(context->group.get());
  return found != serverConnectionGroups_.end() && found->second == context;
}

// Takes no lock, and expects the context to have left the map first, so that handlers triggered
// here see a lost race. Timers go before streams and group, so none is left to fire for a group
// that is already closed. Runs on the network queue.
void QUICDirectTransport::cancelServerGroupContext(const GroupContext& context) {
  context->authenticationDeadline.cancel();
  context->authenticationDeadline = {};
  for (auto& [stream, deadline] : context->streamDeadlines) deadline.cancel();
  context->streamDeadlines.clear();
  for (const auto& stream : context->authenticationStreams) cancelCandidateStream(stream);
  if (context->group) context->group->cancel();
}

void QUICDirectTransport::handleIncomingConnectionGroup(Connection group) {
  auto context = std::make_shared<QUICDirectServerGroupContext>();
  // The policy knows the group by this fresh id and not by its address, so its records cannot be
  // mistaken for those of a later group.
  context->groupId = platform::Uuid::generate();
  context->group = group;
  std::optional<QUICDirectAuthError> refused;
  bool outsideWindow = false;
  {
    // State, policy and map are handled in one lock hold: a group the policy has admitted is
    // entered before a rotation or failure can come between. The verdict is kept in locals and
    // acted on after the lock is released.
    std::lock_guard guard(lock_);
    if (state_ != QUICDirectState::waitingForPeer || !serverAuthPolicy_) {
      outsideWindow = true;
    } else if (auto admitted = serverAuthPolicy_->admitGroup(context->groupId); !admitted) {
      refused = admitted.error();
    } else {
      serverConnectionGroups_[group.get()] = context;
    }
  }
  if (outsideWindow) {
    logger_->debug("Rejecting QUIC connection group outside authentication window");
    group->cancel();
    return;
  }
  if (refused) {
    logger_->warn("Rejecting QUIC connection group: {}", quicDirectAuthErrorName(*refused));
    group->cancel();
    return;
  }

  const std::weak_ptr<QUICDirectTransport> weak = weak_from_this();
  // The context owns the group and the group owns these handlers. A strong reference to the
  // context here would close that circle and keep both alive for good.
  const std::weak_ptr<QUICDirectServerGroupContext> weakContext = context;
  group->setNewStreamHandler([weak, weakContext](std::shared_ptr<QuicStream> stream) {
    const auto self = weak.lock();
    const auto context = weakContext.lock();
    // With the transport or context gone nobody would read the stream, so it is ended at once.
    if (!self || !context) {
      cancelCandidateStream(stream);
      return;
    }
    self->logger_->debug("Incoming stream on QUIC connection group");
    self->handleIncomingStream(std::move(stream), context);
  });
  group->setStateHandler([weak, weakContext](QuicConnectionState state, const std::optional<QuicError>& error) {
    const auto self = weak.lock();
    const auto context = weakContext.lock();
    if (!self || !context) return;
    // A failure carries its error along; a plain cancellation passes none, which
    // handleServerGroupClosed takes as a close without a fault to report.
    if (state == QuicConnectionState::failed) self->handleServerGroupClosed(context, error);
    if (state == QuicConnectionState::cancelled) self->handleServerGroupClosed(context, std::nullopt);
  });
  // This window covers the group as a whole, whether or not it ever opens a stream. Promotion is
  // what takes it away; finishing a stream or passing verification does not.
  auto window = networkQueue_->after(deadlineInterval(groupWindowSeconds), [weak, weakContext] {
    const auto self = weak.lock();
    const auto context = weakContext.lock();
    if (self && context) self->handleAuthenticationWindowExpired(context);
  });
  {
    std::lock_guard guard(lock_);
    context->authenticationDeadline = std::move(window);
  }
  logger_->info("Incoming QUIC P2P connection group awaiting client authentication");
}

void QUICDirectTransport::handleIncomingStream(Stream stream, const GroupContext& context) {
  // The case is chosen under the lock and carried out after it, since cancelling a stream or
  // handing it on must not happen with lock_ held.
  enum class Outcome { candidate, connected, beforePromotion, excess, refused };
  Outcome outcome = Outcome::refused;
  {
    std::lock_guard guard(lock_);
    // The order of the tests matters. The promoted group has to be recognised before the state
    // test, because the state is then connected and its streams would be refused. The reservation
    // comes last because it uses up part of the group's stream allowance, which a stream refused
    // for another reason should not do.
    if (!isEnteredContext(context) || !serverAuthPolicy_) {
      outcome = Outcome::refused;
    } else if (serverAuthPolicy_->isAuthenticatedGroup(context->groupId)) {
      outcome = Outcome::connected;
    } else if (serverAuthPolicy_->isCredentialOwner(context->groupId)) {
      // The proof has been accepted but the acknowledgement has not completed, so the group is not
      // yet the connected one and its further streams are turned away.
      outcome = Outcome::beforePromotion;
    } else if (state_ != QUICDirectState::waitingForPeer) {
      outcome = Outcome::refused;
    } else if (!serverAuthPolicy_->reserveAuthenticationStream(context->groupId)) {
      outcome = Outcome::excess;
    } else {
      outcome = Outcome::candidate;
      context->authenticationStreams.push_back(stream);
      const std::weak_ptr<QUICDirectTransport> weak = weak_from_this();
      const std::weak_ptr<QUICDirectServerGroupContext> weakContext = context;
      const std::weak_ptr<QuicStream> weakStream = stream;
      // Keyed by address to match the lookups that later remove it. The timer holds the stream
      // weakly, so a pending deadline does not keep a finished stream alive.
      context->streamDeadlines[stream.get()] =
          networkQueue_->after(deadlineInterval(streamWindowSeconds), [weak, weakContext, weakStream] {
            const auto self = weak.lock();
            const auto context = weakContext.lock();
            const auto stream = weakStream.lock();
            if (self && context && stream) {
              self->rejectAuthenticationStream(stream, context,
                                               "Client authentication stream timed out before a complete proof");
            }
          });
    }
  }
  switch (outcome) {
    case Outcome::connected:
      handleConnectedIncomingStream(std::move(stream));
      return;
    case Outcome::beforePromotion:
      logger_->warn("Rejecting stream received before authenticated group promotion");
      cancelCandidateStream(stream);
      return;
    case Outcome::excess:
      logger_->debug("Rejecting excess stream from unauthenticated QUIC group");
      cancelCandidateStream(stream);
      return;
    case Outcome::refused:
      cancelCandidateStream(stream);
      return;
    case Outcome::candidate:
      break;
  }
  const std::weak_ptr<QUICDirectTransport> weak = weak_from_this();
  const std::weak_ptr<QUICDirectServerGroupContext> weakContext = context;
  const std::weak_ptr<QuicStream> weakStream = stream;
  stream->setStateHandler([weak, weakContext, weakStream](QuicStreamState state, const std::optional<QuicError>& error) {
    const auto self = weak.lock();
    const auto context = weakContext.lock();
    const auto stream = weakStream.lock();
    if (!self || !context || !stream) return;
    if (state == QuicStreamState::failed) {
      // A missing error becomes empty text. Peer-supplied wording is taken out by
      // withoutPeerReason before the text can reach the log.
      self->rejectAuthenticationStream(
          stream, context, "Client authentication stream failed: " + (error ? withoutPeerReason(*error).description() : std::string()));
    } else if (state == QuicStreamState::cancelled && !self->isAuthenticatedConnectedGroup(context)) {
      self->rejectAuthenticationStream(stream, context, "Client authentication stream cancelled");
    }
  });
  // A stream is ready as it arrives.
  readAuthenticationPreface(stream, context);
}

// Gives up one stream and leaves its group entered, so the peer may still prove itself on another
// within the group's window. The policy's stream count is not lowered: failing a stream does not
// earn the group a new one.
void QUICDirectTransport::rejectAuthenticationStream(const Stream& stream, const GroupContext& context,
                                                     std::string_view reason) {
  platform::TimerHandle window;
  {
    std::lock_guard guard(lock_);
    // The second test shields the promoted group: its primary stream began as a candidate, and a
    // late callback from that time must not reset it.
    if (!isEnteredContext(context) || context->group == authenticatedServerGroup_) return;
    std::erase(context->authenticationStreams, stream);
    if (auto found = context->streamDeadlines.find(stream.get()); found != context->streamDeadlines.end()) {
      // The handle is moved out under the lock and cancelled after it, a pattern repeated below.
      // If no deadline is found, the handle stays empty.
      window = std::move(found->second);
      context->streamDeadlines.erase(found);
    }
  }
  window.cancel();
  cancelCandidateStream(stream);
  logger_->debug("{}", reason);
}

// For a stream the peer finished without sending a byte. It loses its deadline but stays in
// authenticationStreams, so it is neither reset nor counted as a failed proof and is cancelled
// along with its group if that is dropped.
void QUICDirectTransport::retainCompletedAuthenticationCandidate(const Stream& stream, const GroupContext& context) {
  platform::TimerHandle window;
  bool found = false;
  {
    std::lock_guard guard(lock_);
    if (isEnteredContext(context)) found = std::ranges::find(context->authenticationStreams, stream) !=
                                            context->authenticationStreams.end();
    if (auto entry = context->streamDeadlines.find(stream.get()); entry != context->streamDeadlines.end()) {
      window = std::move(entry->second);
      context->streamDeadlines.erase(entry);
    }
  }
  window.cancel();
  if (!found) return;
  // With the handler removed, a later close of this stream is no longer taken for a failed
  // authentication.
  stream->setStateHandler(nullptr);
  logger_->debug("Retaining completed also-ran authentication stream");
}

void QUICDirectTransport::readAuthenticationPreface(const Stream& stream, const GroupContext& context) {
  constexpr std::size_t length = QUICDirectAuthWire::prefaceLength;
  // Minimum and maximum are both the preface length, so the callback gets the whole preface in one
  // piece, and bytes the client sent after it are left for the frame reader.
  stream->receive(length, length,
                  [weak = weak_from_this(), weakContext = std::weak_ptr(context), weakStream = std::weak_ptr(stream)](
                      std::expected<QuicReceived, QuicError> got) {
                    const auto self = weak.lock();
                    const auto context = weakContext.lock();
                    const auto stream = weakStream.lock();
                    if (!self || !context || !stream) return;
                    if (!got) {
                      self->rejectAuthenticationStream(stream, context,
                                                       "Client authentication read failed: " + withoutPeerReason(got.error()).description());
                      return;
                    }
                    // An empty finished stream is tested before the length, which it would fail
                    // too; it is kept, while a stream that ends partway through the preface is
                    // rejected.
                    if (got->fin && got->bytes.empty()) {
                      self->retainCompletedAuthenticationCandidate(stream, context);
                      return;
                    }
                    if (got->bytes.size() != length) {
                      self->rejectAuthenticationStream(stream, context, "Client authentication preface was incomplete");
                      return;
                    }
                    self->verifyAuthenticationPreface(stream, context, got->bytes);
                  });
}

void QUICDirectTransport::verifyAuthenticationPreface(const Stream& stream, const GroupContext& context,
                                                      std::span<const std::uint8_t> preface) {
  platform::TimerHandle window;
  // Three outcomes in one value: empty means the context had lost its race and nothing was
  // checked, an inner error means the proof was refused, and an inner Uuid is what the
  // acknowledgement is built from.
  std::optional<std::expected<platform::Uuid, QUICDirectAuthError>> verified;
  {
    std::lock_guard guard(lock_);
    if (auto entry = context->streamDeadlines.find(stream.get()); entry != context->streamDeadlines.end()) {
      // The stream's own deadline ends once the preface is in. From here the group's window alone
      // limits how long the acknowledgement may take.
      window = std::move(entry->second);
      context->streamDeadlines.erase(entry);
    }
    if (isEnteredContext(context) && serverAuthPolicy_) {
      // Verified under the lock, so when two groups present a proof together the policy judges
      // them one after the other and one can become the owner.
      verified = serverAuthPolicy_->verifyClientAuthPreface(preface, context->groupId, wallMilliseconds(clocks_),
                                                            uptimeNanoseconds(clocks_));
    }
  }
  window.cancel();
  if (!verified) {
    cancelCandidateStream(stream);
    return;
  }
  if (!*verified) {
    rejectAuthenticationStream(stream, context,
                               "Client authentication rejected: " + std::string(quicDirectAuthErrorName(verified->error())));
    return;
  }
  const auto acknowledgement = QUICDirectAuthWire::encodeClientAuthAcknowledgement(**verified);
  // Promotion waits for the send to complete, so the connected state is not entered on an
  // acknowledgement that never went out. The stream is not finished here because it goes on as the
  // primary stream.
  stream->send(acknowledgement, false,
               [weak = weak_from_this(), weakContext = std::weak_ptr(context),
                weakStream = std::weak_ptr(stream)](std::expected<void, QuicError> sent) {
                 const auto self = weak.lock();
                 const auto context = weakContext.lock();
                 const auto stream = weakStream.lock();
                 if (!self || !context || !stream) return;
                 if (!sent) {
                   // The single-use credential is already claimed by this group, so no other
                   // client could take its place. The whole server fails, not just the stream.
                   self->failServerAuthentication("Client authentication acknowledgement failed: " +
                                                      withoutPeerReason(sent.error()).description(),
                                                  &context);
                   return;
                 }
                 self->promoteAuthenticatedServerGroup(context, stream);
               });
}

// Turns the proof owner into the one connected group. The bookkeeping is done in a single lock
// hold; cancelling the others, changing state and calling out follow once the lock is free.
void QUICDirectTransport::promoteAuthenticatedServerGroup(const GroupContext& context, const Stream& primaryStream) {
  std::vector<GroupContext> others;
  platform::TimerHandle groupWindow;
  std::vector<platform::TimerHandle> streamWindows;
  bool refused = false;
  bool notPromoted = false;
  {
    std::lock_guard guard(lock_);
    // The send finished some time after the check, so everything is tested again: a stop, a
    // failure or a rotation may have come in between.
    if (state_ != QUICDirectState::waitingForPeer || !isEnteredContext(context) || !serverAuthPolicy_) {
      refused = true;
    } else if (!serverAuthPolicy_->promoteGroup(context->groupId)) {
      notPromoted = true;
    } else {
      for (auto& [key, other] : serverConnectionGroups_) {
        if (other == context) continue;
        // The losers are struck from the policy as well as the map, so that neither still lists a
        // group about to be cancelled.
        std::erase(serverAuthPolicy_->pendingGroups, other->groupId);
        serverAuthPolicy_->authenticationStreamCounts.erase(other->groupId);
        others.push_back(other);
      }
      serverConnectionGroups_.clear();
      // The winner is entered again after the clearing, so its own callbacks still pass
      // isEnteredContext.
      serverConnectionGroups_[context->group.get()] = context;
      authenticatedServerGroup_ = context->group;
      connection_ = primaryStream;
      quicStream_ = primaryStream;
      timing_ = QUICPathTiming::make(context->group, std::nullopt, clocks_);
      connectTime_ = clocks_.wallNow();
      connectInstant_ = clocks_.monotonicNow();
      groupWindow = std::move(context->authenticationDeadline);
      context->authenticationDeadline = {};
      for (auto& [stream, deadline] : context->streamDeadlines) streamWindows.push_back(std::move(deadline));
      context->streamDeadlines.clear();
    }
  }
  if (refused) {
    // Only this group is closed. Whatever overtook it has already settled the server's state,
    // which must not be overwritten from here.
    context->group->cancel();
    return;
  }
  if (notPromoted) {
    failServerAuthentication("The proof owner could not be promoted after acknowledgement.", &context);
    return;
  }
  groupWindow.cancel();
  for (auto& window : streamWindows) window.cancel();
  for (const auto& other : others) cancelServerGroupContext(other);
  // The peer proved the credential: the full windows hold from now on.
  context->group->admit();
  // The state is set before the first read and before the ready callback, so frames and callers
  // meet a transport that already reports itself connected.
  setState(QUICDirectState::connected);
  readNextFrame(primaryStream);
  logger_->info("QUIC P2P connected (server authenticated client connection group)");
  // Exchanging the callback for null before calling it makes it run once, even if it re-enters the
  // transport.
  auto ready = std::exchange(onConnectionReady, nullptr);
  if (ready) ready();
}

// Takes lock_ itself, unlike isEnteredContext, so it must not be called with the lock held. State,
// group and policy all have to agree; after a disconnect the state alone makes it false.
bool QUICDirectTransport::isAuthenticatedConnectedGroup(const GroupContext& context) const {
  std::lock_guard guard(lock_);
  return state_ == QUICDirectState::connected && authenticatedServerGroup_ == context->group && serverAuthPolicy_ &&
         serverAuthPolicy_->isAuthenticatedGroup(context->groupId);
}

void QUICDirectTransport::handleAuthenticationWindowExpired(const GroupContext& context) {
  bool entered = false;
  bool owner = false;
  {
    std::lock_guard guard(lock_);
    // Both answers come from the same lock hold, so they describe one moment.
    entered = isEnteredContext(context);
    owner = serverAuthPolicy_ && serverAuthPolicy_->isCredentialOwner(context->groupId);
  }
  if (!entered) return;
  // An owner that runs out of time has used up the credential, which ends the server. A group that
  // proved nothing costs only itself, and the server goes on waiting.
  if (owner) {
    failServerAuthentication("The authenticated proof owner timed out before acknowledgement promotion.", &context);
    return;
  }
  rejectServerGroup(context, "Client authentication timed out");
}

// Removes one unproven group from the map and the policy, which takes it off the policy's pending
// list, then cancels it. Calling it twice is harmless: the second call finds the context no longer
// entered.
void QUICDirectTransport::rejectServerGroup(const GroupContext& context, std::string_view reason) {
  {
    std::lock_guard guard(lock_);
    if (!isEnteredContext(context) || context->group == authenticatedServerGroup_) return;
    serverConnectionGroups_.erase(context->group.get());
    if (serverAuthPolicy_) {
      std::erase(serverAuthPolicy_->pendingGroups, context->groupId);
      serverAuthPolicy_->authenticationStreamCounts.erase(context->groupId);
    }
  }
  cancelServerGroupContext(context);
  logger_->warn("{}", reason);
}

void QUICDirectTransport::handleServerGroupClosed(const GroupContext& context, const std::optional<QuicError>& error) {
  // The same event has three meanings, tested from the latest stage back: the connected peer went
  // away, the proof owner was lost before promotion, or an unproven group closed.
  if (isAuthenticatedConnectedGroup(context)) {
    // The failure is reported before the state changes. A close without an error is an ordinary
    // end and changes the state alone.
    if (error) reportFailure(QELTransportFailure::classify(transportError(withoutPeerReason(*error)), QELTransportPath::direct));
    setState(QUICDirectState::disconnected);
    return;
  }
  bool owner = false;
  {
    std::lock_guard guard(lock_);
    owner = serverAuthPolicy_ && serverAuthPolicy_->isCredentialOwner(context->groupId);
  }
  if (owner) {
    failServerAuthentication(
        error ? "The proof-owning connection group failed before acknowledgement completed: " + withoutPeerReason(*error).description()
              : std::string("The proof-owning connection group closed before acknowledgement completed."),
        &context);
    return;
  }
  rejectServerGroup(context, error ? "Unauthenticated QUIC group failed: " + withoutPeerReason(*error).description()
                                   : std::string("Unauthenticated QUIC group cancelled"));
}

// Ends the whole server run, after which startServer may be called again. A null context means
// that no single group is to blame, as when rotation fails.
void QUICDirectTransport::failServerAuthentication(const std::string& reason, const GroupContext* context) {
  std::vector<GroupContext> contexts;
  std::shared_ptr<QUICDirectListener> listener;
  {
    std::lock_guard guard(lock_);
    if (state_ != QUICDirectState::waitingForPeer && state_ != QUICDirectState::starting) return;
    // A group that has already been dropped, for example by a rotation, has no say over the server
    // any more, so its late failure is ignored.
    if (context != nullptr && !isEnteredContext(*context)) return;
    // Raised first, so that the listener's callback, a rotation timer and a startServer still
    // under way all see that their run is over.
    ++lifecycleGeneration_;
    for (auto& [key, context] : serverConnectionGroups_) contexts.push_back(context);
    serverConnectionGroups_.clear();
    authenticatedServerGroup_.reset();
    serverAuthPolicy_.reset();
    listener = std::move(listener_);
    listener_.reset();
    endpoint_.reset();
    if (credentialRotationPending_) credentialRotationTask_.cancel();
    credentialRotationTask_ = {};
    credentialRotationPending_ = false;
  }
  setState(QUICDirectState::failed);
  // Contexts and listener were moved out of the members, so this closure is what keeps them alive
  // until the network queue has cancelled them.
  onQueue(*networkQueue_, [contexts = std::move(contexts), listener = std::move(listener)] {
    for (const auto& context : contexts) cancelServerGroupContext(context);
    if (listener) listener->cancel();
  });
  // Reported last, when the state already reads failed and the members are cleared, so an observer
  // that reacts at once does not find the old run.
  reportFailure(hostRefusedCredential(reason));
}

}  // namespace qel::transport
