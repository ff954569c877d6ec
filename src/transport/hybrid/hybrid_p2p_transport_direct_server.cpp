// The host's direct QUIC server and the advertisement that tells the bound
// viewer where it is: the candidate addresses first, then the endpoint offer
// with the server's current single-use credential. Both go only to the bound
// viewer, and no line here logs a credential.
#include <algorithm>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "transport/hybrid/hybrid_error_text.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"
#include "transport/hybrid/ice_agent.hpp"

namespace qel::transport {

namespace {

// Equals hostCandidatePriority(0), that is 0x7e0000ff + 256 × 65535, so the single fallback
// candidate ranks exactly like a first interface address.
constexpr std::uint32_t kFirstHostCandidatePriority = 0x7effffff;

// 0x7e0000ff + 256 × (65535 − i): the first address gets 0x7effffff.
std::uint32_t hostCandidatePriority(std::size_t index) {
  // The clamp keeps the unsigned subtraction from wrapping: index 1 gives 65534 and a priority of
  // 0x7efffeff, while 65535 and above share preference 0 and the lowest priority, 0x7e0000ff.
  const auto preference = index >= 65535 ? 0 : 65535 - index;
  return static_cast<std::uint32_t>(0x7e0000ffULL + 256ULL * preference);
}

}  // namespace

// Builds the first advertisement from the local interfaces alone, without waiting for STUN.
// startCandidateRefresh later replaces the list with the gathered one. The addresses share the
// server's local port, and their order in the usable list sets their priority.
std::vector<ICECandidate> HybridP2PTransport::initialHostCandidates(const QUICDirectEndpoint& endpoint) const {
  const auto addresses = usableIPAddresses(discovery_.interfaces->interfaceAddresses());
  std::vector<ICECandidate> candidates;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    candidates.push_back(
        {addresses[i], endpoint.localPort, ICECandidate::CandidateKind::host, hostCandidatePriority(i)});
  }
  if (candidates.empty() && endpoint.host != "0.0.0.0") {
    candidates.push_back(
        {endpoint.host, endpoint.port, ICECandidate::CandidateKind::host, kFirstHostCandidatePriority});
  }
  return candidates;
}

// The host takes the controlling role. The queue, io, http and interfaces pointers of discovery_
// are dereferenced here, so they must be set before any gathering starts.
std::shared_ptr<ICEAgent> HybridP2PTransport::makeICEAgent() const {
  return ICEAgent::make(ICERole::controlling, {.queue = *discovery_.iceQueue,
                                               .io = *discovery_.io,
                                               .http = *discovery_.http,
                                               .interfaces = *discovery_.interfaces,
                                               .settings = discovery_.settings});
}

// Gathers candidates with a fresh agent and returns them best first. A failed gathering is logged
// and answered with the server's own endpoint, or with an empty list if that is the wildcard, so
// the caller need not handle gathering errors.
asio::awaitable<std::vector<ICECandidate>> HybridP2PTransport::gatherQUICDirectCandidates(QUICDirectEndpoint endpoint) {
  const auto self = shared_from_this();
  // The previous agent is let go, not cancelled: its gathering may still
  // be what the last advertisement came from.
  auto agent = makeICEAgent();
  // Kept in the member so that resetDirectAttempt can cancel the gathering. The local reference
  // keeps the agent alive if the member is reset while this coroutine waits.
  iceAgent = agent;
  const auto stun = discovery_.settings.serverStartStunServer.value_or(STUNServer{});
  // The gathering runs on the ICE queue, and this coroutine waits for it before reading the
  // result.
  auto gathering =
      platform::spawn(*discovery_.iceQueue, agent->gatherCandidates(endpoint.localPort, stun.host, stun.port));
  co_await gathering.joined();
  // The result has two layers: the outer one holds an exception that ended the task, the inner one
  // the agent's own error. Both must be checked before the list is read.
  const auto& outcome = gathering.result();
  std::string error;
  if (!outcome) {
    error = describeError(outcome.error());
  } else if (!*outcome) {
    error = std::string(iceErrorText(outcome->error()));
  } else {
    auto candidates = **outcome;
    // Highest priority first; the stable sort leaves candidates of equal priority in the order
    // they were gathered.
    std::ranges::stable_sort(candidates, std::greater{}, &ICECandidate::priority);
    co_return candidates;
  }
  logger_->warn("Failed to gather QUIC P2P ICE candidates: {}", error);
  if (endpoint.host == "0.0.0.0") co_return std::vector<ICECandidate>{};
  // A public address is labelled server reflexive and any other one host. Priority 0 puts the
  // fallback at the bottom of the range.
  const auto kind =
      isPublicProbeAddress(endpoint.host) ? ICECandidate::CandidateKind::srflx : ICECandidate::CandidateKind::host;
  co_return std::vector<ICECandidate>{{endpoint.host, endpoint.port, kind, 0}};
}

// Sends the advertisement in up to two messages. It throws when no viewer is bound, direct is
// suppressed, or the credential is missing, malformed, expired or not the installed server's, so
// callers must be ready to catch. A message that cannot be encoded is skipped without an error.
asio::awaitable<void> HybridP2PTransport::publishQUICDirectAdvertisement(QUICDirectEndpoint endpoint,
                                                                         std::vector<ICECandidate> candidates) {
  const auto self = shared_from_this();
  if (directSuppressedForSession || !targetIdentity) throwHybridError(HybridTransportError::noTargetIdentity);
  const auto target = *targetIdentity;  // both messages go to the target read here
  const auto nowMs = wallNowMs();
  const auto& auth = endpoint.clientAuth;
  // Expiry is inclusive: a credential expiring at 5000 ms is already refused when the clock reads
  // 5000.
  if (!auth || !auth->isWellFormed() || nowMs >= auth->expiresAtMs)
    throwHybridError(HybridTransportError::notConnected);
  // A credential the server has rotated away is never advertised.
  const auto installed = currentDirectTransport();
  const auto installedEndpoint = installed ? installed->endpoint() : std::nullopt;
  if (!installedEndpoint || !installedEndpoint->clientAuth ||
      installedEndpoint->clientAuth->connectionId != auth->connectionId) {
    throwHybridError(HybridTransportError::notConnected);
  }

  // The viewer records candidates that arrive before their endpoint, so with this order its first
  // race can already use the whole list.
  if (!candidates.empty()) {
    const auto payload =
        encodeQUICNativeCandidateEnvelope(QUICNativeCandidateEnvelope::make(endpoint.tlsFingerprint, candidates));
    if (payload) {
      co_await sendSignaling(P2PSignalingMessageType::quicNativeIceCandidates, *payload, target);
      logger_->info("Published targeted native QUIC P2P candidates: {}", candidates.size());
    }
  }
  const auto offer = encodeQUICNativeEndpointOffer(QUICNativeEndpointOffer::from(endpoint));
  if (offer) {
    co_await sendSignaling(P2PSignalingMessageType::quicNativeEndpoint, *offer, target);
    logger_->info("Published targeted native QUIC P2P endpoint {}:{}", endpoint.host, endpoint.port);
  }
}

// Host side of a direct attempt: reuse or replace the installed server, start a new one, publish
// its interface addresses at once, then let startCandidateRefresh gather better ones. Each
// suspension may outlive the attempt, so the generation and target taken here are checked again
// after it.
asio::awaitable<void> HybridP2PTransport::startAndAdvertiseQUICDirectServer() {
  const auto self = shared_from_this();
  if (config_.disableQUICDirect || directSuppressedForSession || !isInitiator || !targetIdentity) co_return;
  const auto generation = directAttemptGeneration;
  const auto target = *targetIdentity;

  if (const auto installed = currentDirectTransport()) {
    switch (installed->state()) {
      case QUICDirectState::starting: logger_->info("QUIC P2P server start already in progress"); co_return;
      // A server still waiting is not restarted; its endpoint is sent again, with a new credential
      // if the old one has expired.
      case QUICDirectState::waitingForPeer: co_await republishWaitingServer(installed, generation, target); co_return;
      case QUICDirectState::connected: co_return;
      case QUICDirectState::disconnected:
      case QUICDirectState::failed:
        // A dead server is stopped and removed, then control leaves the switch and a new one is
        // started below.
        installed->stop();
        clearDirectTransport(installed.get());
        break;
    }
  }
  // Keeps a second call from creating another server while the first is suspended in startServer.
  // The exits below reset the flag.
  if (quicDirectServerStarting) co_return;
  quicDirectServerStarting = true;
  const auto server = factory_->makeDirectTransport(QUICDirectRole::server, false);
  // Callbacks and handlers are in place before startServer, so a connection or rotation that comes
  // early is not missed.
  installServerCallbacks(server, generation, target);
  installDirectTransport(server);
  installDirectTransportHandlers(server);

  std::exception_ptr failure;
  std::optional<QUICDirectEndpoint> endpoint;
  try {
    const auto stun = discovery_.settings.serverStartStunServer.value_or(STUNServer{});
    auto started = co_await server->startServer(stun.host, stun.port);
    if (!started) throw std::runtime_error(started.error().description());
    // Starting may have taken long enough for the attempt to be replaced. The endpoint is then
    // left empty, which the code below reads as no longer current.
    if (isCurrentDirectAttempt(generation, target, nullptr,
                               cancellationRequested(co_await asio::this_coro::cancellation_state))) {
      endpoint = *started;
      // Stored before publishing because a republish or a credential rotation sends this same list
      // again.
      advertisedQUICCandidates = initialHostCandidates(*endpoint);
      co_await publishQUICDirectAdvertisement(*endpoint, advertisedQUICCandidates);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && platform::isCancellation(failure)) endpoint.reset();  // the attempt ended meanwhile
  // A failed first publish ends here too, even if the server itself started: a server the viewer
  // was not told about is taken down again.
  if (failure && !platform::isCancellation(failure)) {
    logger_->warn("Failed to start QUIC P2P server: {}", describeError(failure));
    // The installed reference is cleared only while this attempt is current, so a late failure
    // does not touch the state of a newer attempt.
    if (isCurrentDirectAttempt(generation, target)) clearDirectTransport(server.get());
    server->stop();
    quicDirectServerStarting = false;
    co_return;
  }
  if (!endpoint) {
    // No longer current: the server goes, the installed reference stays
    // for the next start to find stopped and replace.
    server->stop();
    quicDirectServerStarting = false;
    co_return;
  }
  // Publishing suspended as well, so the attempt is checked once more before the longer gathering
  // begins.
  if (isCurrentDirectAttempt(generation, target, nullptr,
                             cancellationRequested(co_await asio::this_coro::cancellation_state))) {
    startCandidateRefresh(server, generation, target, *endpoint);
  } else {
    server->stop();
  }
  quicDirectServerStarting = false;
}

// Sends the advertisement of a waiting server again with the last known candidates. A publish that
// fails is logged and the server keeps waiting; a cancellation is passed on to the caller.
asio::awaitable<void> HybridP2PTransport::republishWaitingServer(const std::shared_ptr<HybridDirectLeg>& server,
                                                                 std::int64_t generation, const std::string& target) {
  const auto endpoint = server->endpoint();
  if (!endpoint) co_return;
  if (!isCurrentDirectAttempt(generation, target, nullptr,
                              cancellationRequested(co_await asio::this_coro::cancellation_state))) {
    co_return;
  }
  auto toPublish = endpoint;
  // A missing credential is handled like an expired one, since publishing would throw for both.
  if (!endpoint->clientAuth || wallNowMs() >= endpoint->clientAuth->expiresAtMs) {
    auto rotated = server->rotateClientAuthCredential();
    // Without a new credential the server could not be advertised, so it is stopped and removed,
    // and the next start creates another.
    if (!rotated) {
      logger_->warn("Refusing to republish expired QUIC proof: {}", rotated.error().description());
      server->stop();
      clearDirectTransport(server.get());
      co_return;
    }
    toPublish = std::move(*rotated);
  }
  try {
    co_await publishQUICDirectAdvertisement(*toPublish, advertisedQUICCandidates);
  } catch (...) {
    const auto error = std::current_exception();
    if (platform::isCancellation(error)) throw;
    logger_->warn("Failed to republish QUIC P2P endpoint: {}", describeError(error));
  }
}

// The server stores these callbacks, so they hold it and the transport weakly; a strong reference
// to the server would be a cycle that keeps it alive. The loop is captured by address and must
// outlive the last callback.
void HybridP2PTransport::installServerCallbacks(const std::shared_ptr<HybridDirectLeg>& server, std::int64_t generation,
                                                const std::string& target) {
  const Weak weak = weak_from_this();
  const std::weak_ptr<HybridDirectLeg> weakServer = server;
  auto* loop = &mainLoop_;
  // Both callbacks come on the server's queue and only hop to the main loop.
  server->setOnConnectionReady([weak, weakServer, generation, target, loop] {
    loop->post([weak, weakServer, generation, target] {
      const auto self = weak.lock();
      if (!self) return;
      const auto server = weakServer.lock();
      // The check runs on the main loop, after the hop, because the attempt may have changed in
      // between. A connection on a server that is no longer installed is closed instead of
      // switching the mode.
      if (server && self->isCurrentDirectAttempt(generation, target, server.get())) {
        self->switchToQUICP2P();
      } else if (server) {
        server->stop();
      }
    });
  });
  // No server is compared here. publishQUICDirectAdvertisement itself refuses an endpoint whose
  // connection id is not that of the installed server.
  server->setOnEndpointRotated([weak, generation, target, loop](const QUICDirectEndpoint& endpoint) {
    loop->post([weak, generation, target, endpoint, loop] {
      // The posted function cannot suspend, so it spawns a coroutine in which the publish can be
      // awaited.
      platform::spawn(*loop, [weak, generation, target, endpoint]() -> asio::awaitable<void> {
        const auto self = weak.lock();
        if (!self) co_return;
        // The zero makes an endpoint without a credential count as expired, so it is dropped
        // quietly here.
        const auto expiresAtMs = endpoint.clientAuth ? endpoint.clientAuth->expiresAtMs : 0;
        if (!self->isCurrentDirectAttempt(generation, target) || self->wallNowMs() >= expiresAtMs) co_return;
        try {
          co_await self->publishQUICDirectAdvertisement(endpoint, self->advertisedQUICCandidates);
        } catch (...) {
          const auto error = std::current_exception();
          if (platform::isCancellation(error)) throw;
          self->logger_->warn("Failed to publish rotated QUIC proof: {}", describeError(error));
        }
      });
    });
  });
}

// Replaces any earlier refresh with one that gathers candidates and advertises them again. The
// viewer can already be dialling the interface addresses meanwhile.
void HybridP2PTransport::startCandidateRefresh(const std::shared_ptr<HybridDirectLeg>& server, std::int64_t generation,
                                               const std::string& target, QUICDirectEndpoint endpoint) {
  if (directCandidateTask) directCandidateTask->cancel();
  directCandidateTask = platform::spawn(
      mainLoop_,
      [weak = weak_from_this(), weakServer = std::weak_ptr(server), generation, target,
       endpoint = std::move(endpoint)]() -> asio::awaitable<void> {
        const auto current = [&](HybridP2PTransport& self, const HybridDirectLeg& server, bool cancelled) {
          return self.isCurrentDirectAttempt(generation, target, &server, cancelled);
        };
        auto self = weak.lock();
        auto server = weakServer.lock();
        if (!self || !server ||
            !current(*self, *server, cancellationRequested(co_await asio::this_coro::cancellation_state))) {
          co_return;
        }
        // The server is released for the length of the gathering, so this task does not keep a
        // replaced server alive, and is locked again afterwards.
        server.reset();
        const auto candidates = co_await self->gatherQUICDirectCandidates(endpoint);
        server = weakServer.lock();
        // Once the mode is quicP2P the viewer is connected and new candidates have no use.
        if (!server || !current(*self, *server, cancellationRequested(co_await asio::this_coro::cancellation_state)) ||
            self->mode() == HybridTransportMode::quicP2P) {
          co_return;
        }
        // After a rotation the server's endpoint is the rotated one.
        const auto latest = server->endpoint();
        if (!latest) co_return;
        self->advertisedQUICCandidates = candidates;
        try {
          co_await self->publishQUICDirectAdvertisement(*latest, candidates);
        } catch (...) {
          const auto error = std::current_exception();
          if (platform::isCancellation(error)) throw;
          self->logger_->warn("Failed to publish refreshed QUIC P2P candidates: {}", describeError(error));
          co_return;
        }
        // Passing false leaves cancellation out of this check: the server is stopped only if the
        // generation, target or installed transport changed during the publish.
        if (!current(*self, *server, false)) server->stop();
      });
}

}  // namespace qel::transport
