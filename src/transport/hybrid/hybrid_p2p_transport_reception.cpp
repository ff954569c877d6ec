// The inbound half of the direct-path negotiation: every received signalling
// envelope passes the session gate, completes (and acknowledges) the host's
// native advertisement, and is handed to its handler. The viewer's handlers
// turn the advertised endpoint and candidates into dial state and schedule
// candidate races; at most one race runs, and requests that arrive while it
// runs become exactly one more race after it.
//
// Payloads carry the direct session's credential: no line here logs one,
// only sender identities, types and counts.
#include <system_error>

#include <asio/error.hpp>
#include <spdlog/spdlog.h>

#include "platform/data/utf8_validation.hpp"
#include "transport/hybrid/hybrid_error_text.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"

namespace qel::transport {

namespace {

// A longer list is dropped whole, not shortened: 64 candidates are accepted, 65 are not.
constexpr std::size_t kMaximumLegacyCandidates = 64;
// 64 hex digits spell 32 bytes.
constexpr std::size_t kFingerprintDigits = 64;

QELTransportFailure unsupportedDirect(std::string message, std::string detail) {
  return {.path = QELTransportPath::direct,
          .category = QELTransportFailureCategory::unsupportedProtocol,
          .message = std::move(message),
          .technicalDetail = std::move(detail),
          .retryable = false};
}

// A relay session still wants the direct path as an upgrade. Disconnected and already direct
// sessions do not.
bool wantsDirectPath(HybridTransportMode mode) {
  return mode == HybridTransportMode::connecting || mode == HybridTransportMode::quicRelay;
}

}  // namespace

// Takes one received envelope through admission, the peer check, the session hooks, the
// acknowledgement and its handler, in that order. Rejected envelopes are logged and dropped,
// whereas failures after admission are rolled back and rethrown to the caller.
asio::awaitable<void> HybridP2PTransport::handleSignalingMessage(std::vector<std::uint8_t> bytes,
                                                                 std::optional<std::string> participantIdentity,
                                                                 std::optional<std::string> participantRole) {
  const auto self = shared_from_this();
  if (cancellationRequested(co_await asio::this_coro::cancellation_state)) throwCancellation();
  std::optional<std::string> localIdentity;
  // The platform publisher takes precedence over the room. With neither, the identity stays empty
  // and the session gate receives it that way.
  if (platformSignalingPublisher_) {
    localIdentity = platformSignalingPublisher_->localIdentity();
  } else if (room_) {
    if (const auto local = room_->localParticipant()) localIdentity = local->identity();
  }
  // A view into bytes, which the coroutine owns as a parameter, so it stays valid across the
  // suspensions.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto admitted = signalingSession.admitSignalingEnvelope(text, participantIdentity, participantRole, localIdentity,
                                                          isInitiator, wallNowMs());
  if (!admitted) {
    logger_->warn("Rejected P2P signaling envelope: {}", p2pSignalingErrorName(admitted.error()));
    co_return;
  }
  const auto admission = std::move(*admitted);
  const auto& envelope = admission.envelope;
  const auto type = parseP2PSignalingMessageType(envelope.type);
  // This return and the next come before the guarded part, so an envelope of unknown type or with
  // an unreadable session id is ignored without a rollback.
  if (!type) co_return;
  const auto sessionId = platform::Uuid::parse(envelope.sessionId);
  if (!sessionId) co_return;

  // From here on a failure undoes the admission, so the peer's retry of the
  // same message is not refused as a replay.
  std::exception_ptr failure;
  try {
    // The target can be unbound or changed independently of the gate, so the sender is compared
    // with it here as well.
    if (!targetIdentity || *targetIdentity != envelope.senderId) {
      throw P2PSignalingFailure(P2PSignalingError::wrongPeer);
    }
    const auto& sender = envelope.senderId;
    // The session hook is awaited before the message is dispatched, so its work is finished by the
    // time the first message reaches a handler.
    if (admission.sessionStarted && onAuthenticatedSignalingEpochStarted) {
      co_await onAuthenticatedSignalingEpochStarted(sender, *sessionId);
    }
    // Starts the probe that startReceiverDirectNegotiation put off. Clearing the flag first makes
    // this happen once per deferral.
    if (admission.sessionStarted && receiverLANProbeWaitsForSession) {
      receiverLANProbeWaitsForSession = false;
      spawnReceiverLANProbe();
    }
    // Runs before the handler. If it throws, the message is not handled at all, and the rollback
    // lets a resend go through both steps again.
    co_await acknowledgeNativeAdvertisementIfReady(*type);
    // Read here and passed down, because the handlers are plain functions and cannot co_await it
    // themselves.
    const bool cancelled = cancellationRequested(co_await asio::this_coro::cancellation_state);
    switch (*type) {
      case P2PSignalingMessageType::quicEndpoint:
        handleQUICEndpoint(envelope.payload, sender, directAttemptGeneration, cancelled);
        break;
      case P2PSignalingMessageType::quicIceCandidates: handleQUICIceCandidates(envelope.payload, sender); break;
      case P2PSignalingMessageType::quicNativeEndpoint:
        handleNativeQUICEndpoint(envelope.payload, sender, directAttemptGeneration, cancelled);
        break;
      case P2PSignalingMessageType::quicNativeIceCandidates:
        handleNativeQUICCandidates(envelope.payload, sender);
        break;
      case P2PSignalingMessageType::quicAdvertisementAck:
        logger_->debug("Ignoring unexpected advertisement acknowledgement from {}", sender);
        break;
      case P2PSignalingMessageType::quicNativeProbe:
        logger_->debug("Ignoring peer quic-native-probe from {}; only the native receiver publishes this probe",
                       sender);
        break;
      case P2PSignalingMessageType::lanProbe: handleLANProbe(envelope.payload, sender); break;
      case P2PSignalingMessageType::browserProbe:
        logger_->debug("Ignoring peer browser-probe from {}; native Corvane only publishes this probe", sender);
        break;
      case P2PSignalingMessageType::rdE2EEAnswer: {
        // The answer must be valid UTF-8 and someone must be there to receive it. Both cases throw
        // instead of returning, so the admission is undone.
        if (!platform::isValidUtf8(envelope.payload)) throw P2PSignalingFailure(P2PSignalingError::malformed);
        if (!onAuthenticatedSignalingMessage) throw P2PSignalingFailure(P2PSignalingError::sessionUnavailable);
        // Made before the co_await: GCC 12 frees temporaries of a co_await
        // expression twice.
        auto delivering = onAuthenticatedSignalingMessage(
            {.type = HybridAuthenticatedSignalingType::rdE2EEAnswer,
             .payload = std::vector<std::uint8_t>(envelope.payload.begin(), envelope.payload.end()),
             .peerIdentity = sender,
             .sessionId = *sessionId});
        co_await std::move(delivering);
        break;
      }
      case P2PSignalingMessageType::rdE2EEOffer:
      case P2PSignalingMessageType::rdE2EEReady:
        logger_->warn("Ignoring unexpected {} from streamer {}", envelope.type, sender);
        break;
    }
    // A cancellation noticed only now still counts as a failure and rolls the admission back,
    // although the handler has run.
    if (cancellationRequested(co_await asio::this_coro::cancellation_state)) throwCancellation();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    signalingSession.rollback(admission);
    std::rethrow_exception(failure);
  }
}

// Sends one acknowledgement when the gate reports that this message type makes it due. A failed
// send gives the claim back, so a later message can trigger it again.
asio::awaitable<void> HybridP2PTransport::acknowledgeNativeAdvertisementIfReady(P2PSignalingMessageType type) {
  if (!nativeAdvertisementAckGate.record(p2pSignalingMessageTypeName(type)) || !targetIdentity) co_return;
  std::exception_ptr failure;
  try {
    // Made before the co_await: GCC 12 frees temporaries of a co_await
    // expression twice.
    auto sending = sendSignaling(P2PSignalingMessageType::quicAdvertisementAck,
                                 std::string(advertisementAcknowledgementPayload), *targetIdentity);
    co_await std::move(sending);
    logger_->info("Acknowledged complete native QUIC advertisement");
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // The next half of an advertisement acknowledges again.
  nativeAdvertisementAckGate.acknowledgementClaimed = false;
  logger_->warn("Failed to acknowledge native QUIC advertisement: {}", describeError(failure));
  // With the platform publisher the failure reaches handleSignalingMessage, which rolls the
  // message back. With a room it is only logged, and the message goes on to its handler.
  if (platformSignalingPublisher_) std::rethrow_exception(failure);
}

// Handles the older endpoint message. If it names the native protocol it is accepted like a native
// offer; otherwise it is ignored, and in remote desktop mode also reported as unsupported. JSON
// that cannot be decoded is dropped silently.
void HybridP2PTransport::handleQUICEndpoint(std::string_view json, const std::string& from, std::int64_t generation,
                                            bool taskCancelled) {
  if (isInitiator || config_.disableQUICDirect || directSuppressedForSession || taskCancelled ||
      generation != directAttemptGeneration || targetIdentity != from) {
    return;
  }
  auto endpoint = decodeQUICDirectEndpointJSON(json);
  if (!endpoint) return;
  if (endpoint->protocolHint == nativeProtocolHint) {
    acceptQUICDirectEndpoint(std::move(*endpoint), from, generation, taskCancelled);
    return;
  }
  if (!remoteDesktopMode) return;
  reportDirectFailure(
      unsupportedDirect("The host’s QUIC connection is unsupported. Update the QEL agent on the host.",
                        "Ignored quic-endpoint protocol " + endpoint->protocolHint + " from " + from + "."));
}

void HybridP2PTransport::handleQUICIceCandidates(std::string_view json, const std::string& from) {
  if (isInitiator || config_.disableQUICDirect || directSuppressedForSession) return;
  // Remote desktop mode dials native candidates only, so a browser list must not replace them.
  if (remoteDesktopMode) {
    logger_->debug("Ignoring browser WebTransport ICE candidates from {} in native RD mode", from);
    return;
  }
  auto candidates = decodeICECandidatesJSON(json);
  if (!candidates || candidates->size() > kMaximumLegacyCandidates) return;
  // Copied first and moved second; the other way round the pending list would be taken from an
  // emptied one.
  pendingRemoteICECandidates = *candidates;
  lastRemoteICECandidates = std::move(*candidates);
  scheduleDirectRerace("first QUIC ICE candidates");
}

// Records the host's candidates and races them if they belong to the endpoint already known.
// Candidates and endpoint may therefore arrive in either order: whichever comes second schedules
// the race.
void HybridP2PTransport::handleNativeQUICCandidates(std::string_view json, const std::string& from) {
  if (isInitiator || config_.disableQUICDirect || directSuppressedForSession) return;
  const auto envelope = decodeQUICNativeCandidateEnvelope(json);
  if (!envelope || !envelope->isValid()) {
    reportDirectFailure(unsupportedDirect("This app couldn’t use the host’s QUIC connection details.",
                                          "Rejected quic-native-ice-candidates from " + from + "."));
    return;
  }
  // Recorded before the checks below, so candidates for an endpoint still to come are not lost.
  nativeOfferSelector.record(*envelope);
  if (!lastQUICEndpoint) return;  // they wait in the selector for their endpoint
  // Both fingerprints are normalised, so differences in notation do not matter.
  const auto endpointFingerprint = normalizedHexFingerprint(lastQUICEndpoint->tlsFingerprint);
  const auto envelopeFingerprint = normalizedHexFingerprint(envelope->tlsFingerprint);
  // The length check matters because two unusable fingerprints could normalise to the same short
  // text and would then compare equal. Candidates of another server are not raced with this
  // endpoint.
  if (endpointFingerprint.size() != kFingerprintDigits || endpointFingerprint != envelopeFingerprint) return;
  auto candidates = envelope->iceCandidates();
  pendingRemoteICECandidates = candidates;
  lastRemoteICECandidates = std::move(candidates);
  scheduleDirectRerace("first native QUIC candidates");
}

// Pairs the offer with the candidates recorded for it, then accepts the endpoint. The candidates
// must be stored first, because accepting schedules the race that reads them.
void HybridP2PTransport::handleNativeQUICEndpoint(std::string_view json, const std::string& from,
                                                  std::int64_t generation, bool taskCancelled) {
  if (isInitiator || config_.disableQUICDirect || directSuppressedForSession || taskCancelled ||
      generation != directAttemptGeneration || targetIdentity != from) {
    return;
  }
  const auto offer = decodeQUICNativeEndpointOffer(json);
  if (!offer || !offer->isValid()) {
    reportDirectFailure(unsupportedDirect("This app couldn’t use the host’s QUIC connection. Update both QEL apps.",
                                          "Rejected quic-native-endpoint from " + from + "."));
    return;
  }
  auto candidates = nativeOfferSelector.candidates(*offer);
  // An offer without recorded candidates clears the earlier ones, so the next race does not dial
  // addresses left from a previous advertisement.
  if (candidates.empty()) {
    pendingRemoteICECandidates.reset();
  } else {
    pendingRemoteICECandidates = candidates;
  }
  lastRemoteICECandidates = std::move(candidates);
  acceptQUICDirectEndpoint(offer->endpoint(), from, generation, taskCancelled);
}

// Replaces the peer's prefixes with those of the latest probe. The overlap is computed for the log
// line and starts no dial here.
void HybridP2PTransport::handleLANProbe(std::string_view json, const std::string& from) {
  auto probe = decodeLANProbePayload(json);
  if (!probe) {
    logger_->warn("Failed to parse LAN probe from {}", from);
    return;
  }
  peerLANPrefixes = std::move(probe->prefixes);
  const auto overlap = lanPrefixOverlap(localLANPrefixes, peerLANPrefixes);
  logger_->debug("LAN probe from {}: peer_prefixes={} overlap={}", from, peerLANPrefixes.size(),
                 overlap ? *overlap : std::string("none"));
}

void HybridP2PTransport::acceptQUICDirectEndpoint(QUICDirectEndpoint endpoint, const std::string& from,
                                                  std::int64_t generation, bool taskCancelled) {
  if (taskCancelled || generation != directAttemptGeneration || targetIdentity != from) return;
  // A viewer that had given up but is still bound to this host is brought back to connecting;
  // otherwise the mode check below would drop the endpoint.
  if (mode() == HybridTransportMode::disconnected) {
    setMode(HybridTransportMode::connecting);
    announce(HybridTransportMode::connecting, "Connecting to the new QUIC Direct endpoint");
  }
  // A connected direct path is left alone; only its candidates were updated.
  if (!wantsDirectPath(mode())) return;
  // Must be set before the race is scheduled, since runDirectRerace returns at once without an
  // endpoint.
  lastQUICEndpoint = std::move(endpoint);
  if (onTargetedDirectNegotiationStarted) onTargetedDirectNegotiationStarted();
  scheduleDirectRerace("QUIC endpoint");
}

// Starts a race in its own task, or leaves a note if one is running. Three requests during a race
// set the same flag, so finishDirectDial starts one more race, not three.
void HybridP2PTransport::scheduleDirectRerace(const std::string& reason) {
  if (!targetIdentity) return;
  if (quicDirectDialInProgress) {
    directReraceRequested = true;
    logger_->debug("Coalesced QUIC Direct re-race request while a full candidate race is active: {}", reason);
    return;
  }
  // A task that has not begun to dial is replaced. The new one reads the endpoint and candidates
  // when it runs, so it uses the latest of both.
  if (directDialTask) directDialTask->cancel();
  directDialTask = platform::spawn(
      mainLoop_,
      [weak = weak_from_this(), generation = directAttemptGeneration,
       target = *targetIdentity]() -> asio::awaitable<void> {
        const auto self = weak.lock();
        if (!self) co_return;
        if (!self->isCurrentDirectAttempt(generation, target, nullptr,
                                          cancellationRequested(co_await asio::this_coro::cancellation_state))) {
          co_return;
        }
        co_await self->runDirectRerace();
      });
}

// Runs one full race with the current endpoint and candidates, publishes the browser probe beside
// it, and ends with finishDirectDial. It returns early if the direct path is not wanted, already
// connected or lacks an endpoint.
asio::awaitable<void> HybridP2PTransport::runDirectRerace() {
  const auto self = shared_from_this();
  if (isInitiator || config_.disableQUICDirect || directSuppressedForSession || !targetIdentity) co_return;
  const auto generation = directAttemptGeneration;
  const auto target = *targetIdentity;
  if (cancellationRequested(co_await asio::this_coro::cancellation_state)) co_return;
  if (!wantsDirectPath(mode())) co_return;
  if (const auto direct = currentDirectTransport(); direct && direct->state() == QUICDirectState::connected) {
    co_return;
  }
  // Checked again because another race may have begun since this one was scheduled.
  if (quicDirectDialInProgress) {
    directReraceRequested = true;
    co_return;
  }
  if (!lastQUICEndpoint) co_return;
  // Nothing suspends between the check above and this line, so two races on the main loop cannot
  // both get past it.
  quicDirectDialInProgress = true;

  // Spawned, not awaited, so the dials do not wait for the probe; it is joined after the race.
  auto probe =
      platform::spawn(mainLoop_, publishInitialBrowserProbe("QUIC endpoint or candidates", generation, target));
  // A copy, because a new offer may replace the member while the race is suspended.
  const auto endpoint = *lastQUICEndpoint;
  bool connected = false;
  try {
    // Made before the co_await: GCC 12 frees temporaries of a co_await
    // expression twice.
    auto racing = raceQUICConnect(dialCandidates(endpoint, lastRemoteICECandidates), endpoint.tlsFingerprint,
                                  endpoint.capabilities, endpoint.clientAuth, generation, target);
    connected = co_await std::move(racing);
  } catch (...) {
    // A cancelled race made no connection; the bookkeeping below still runs.
    if (!platform::isCancellation(std::current_exception())) throw;
  }
  const bool cancelled = cancellationRequested(co_await asio::this_coro::cancellation_state);
  // Exhaustion is announced only while still connecting. With a relay in use, or after the attempt
  // was replaced, a lost race changes nothing here.
  if (!connected && isCurrentDirectAttempt(generation, target, nullptr, cancelled) &&
      mode() == HybridTransportMode::connecting) {
    // `mode` stays connecting: later re-races still want the direct path.
    installDirectTransport(nullptr);
    announce(HybridTransportMode::disconnected, "QUIC Direct dial exhausted");
  }
  // The probe is waited for before the dial is marked finished. If waiting throws, the probe is
  // cancelled and the bookkeeping still runs.
  try {
    co_await probe.joined();
  } catch (...) {
    probe.cancel();
  }
  finishDirectDial(generation, "refreshed NAT mappings or candidates");
}

void HybridP2PTransport::finishDirectDial(std::int64_t generation, const std::string& reason) {
  // After a reset the flags belong to the newer attempt, so a race that ends late must not clear
  // them.
  if (generation != directAttemptGeneration) return;
  // Cleared before scheduling, as scheduleDirectRerace would otherwise just set the request flag
  // again and start nothing.
  quicDirectDialInProgress = false;
  if (!directReraceRequested) return;
  // Consumed even if the checks below decide against another race, so an old request does not
  // trigger one later.
  directReraceRequested = false;
  if (!wantsDirectPath(mode())) return;
  if (const auto direct = currentDirectTransport(); direct && direct->state() == QUICDirectState::connected) return;
  scheduleDirectRerace(reason);
}

}  // namespace qel::transport
