// Every signalling message goes out through sendSignaling(): wrapped in an
// envelope of the current session and addressed to the one bound peer. The
// viewer's LAN and browser probes are published from here too.
//
// Envelopes and payloads carry the direct session's credential: no line
// here logs one.
#include <chrono>
#include <system_error>

#include <asio/error.hpp>
#include <spdlog/spdlog.h>

#include "platform/data/utf8_validation.hpp"
#include "platform/runtime/sleep.hpp"
#include "platform/runtime/task_group.hpp"
#include "transport/hybrid/hybrid_error_text.hpp"
#include "transport/hybrid/hybrid_p2p_transport.hpp"

namespace qel::transport {

namespace {

using namespace std::chrono_literals;

// A send that keeps failing in the room is tried ten times with nine pauses between: 200, 400 and
// 800 ms, then six of 1 s, so about 7.4 s of waiting before the last error reaches the caller.
constexpr int kPublishAttempts = 10;
constexpr auto kFirstRetryDelay = 200ms;
constexpr auto kLongestRetryDelay = 1s;
constexpr auto kBrowserProbeInterval = 5s;
constexpr auto kBrowserProbeSettle = 250ms;
constexpr std::int64_t kBrowserProbeRounds = 3;
constexpr double kBrowserProbeTimeoutSeconds = 1.5;

}  // namespace

// A wall clock set before the epoch gives 0; casting the negative count to unsigned would instead
// stamp the envelope with a huge time.
std::uint64_t HybridP2PTransport::wallNowMs() const {
  const auto sinceEpoch = mainLoop_.clocks().wallNow().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The envelope is built once, before the first suspension, so every retry carries the same message
// id and timestamp. With a platform publisher there is a single attempt and its failure goes
// straight to the caller; only the room path retries.
asio::awaitable<void> HybridP2PTransport::sendSignaling(P2PSignalingMessageType type, std::string payload,
                                                        std::string target) {
  const auto self = shared_from_this();  // the retries may outlast the caller's reference
  std::string localIdentity;
  if (platformSignalingPublisher_) {
    localIdentity = platformSignalingPublisher_->localIdentity();
  } else if (room_) {
    // A participant without an identity yields an empty string, which ends in the same
    // noTargetIdentity error as having no participant at all.
    if (const auto local = room_->localParticipant()) localIdentity = local->identity().value_or("");
  }
  if (localIdentity.empty()) throwHybridError(HybridTransportError::noTargetIdentity);
  // An unbound peer compares unequal to any target, so this check also makes the later dereference
  // of boundPeerId() valid.
  if (signalingSession.boundPeerId() != target) throwHybridError(HybridTransportError::noTargetIdentity);
  const auto timestamp = wallNowMs();
  const auto& sessionId = signalingSession.activeSessionId();
  if (!sessionId) throw P2PSignalingFailure(P2PSignalingError::sessionUnavailable);

  const P2PSignalingEnvelope envelope{.schemaVersion = signalingSchemaVersion,
                                      .messageId = platform::Uuid::generate().lowercaseString(),
                                      .sessionId = sessionId->lowercaseString(),
                                      .type = std::string(p2pSignalingMessageTypeName(type)),
                                      .payload = std::move(payload),
                                      .senderId = localIdentity,
                                      .targetId = *signalingSession.boundPeerId(),
                                      .timestamp = timestamp};
  const auto text = canonicalEnvelopeJSON(envelope);
  if (!text) throw P2PSignalingFailure(text.error());
  if (signalingSession.boundPeerId() != target) throwHybridError(HybridTransportError::noTargetIdentity);
  std::vector<std::uint8_t> bytes(text->begin(), text->end());

  if (platformSignalingPublisher_) {
    co_await platformSignalingPublisher_->publish(std::move(bytes));
    co_return;
  }
  if (cancellationRequested(co_await asio::this_coro::cancellation_state)) throwCancellation();
  // The options are kept const and passed again on each attempt; moving them into the first
  // publication would leave later attempts without topic or destination.
  const platform::room::DataPublishOptions options{
      .topic = std::string(signalingTopic_), .reliable = true, .destinationIdentities = {target}};
  auto delay = std::chrono::duration_cast<platform::Duration>(kFirstRetryDelay);
  for (int attempt = 0;; ++attempt) {
    // The peer may have been re-bound or the room lost during the pause.
    if (targetIdentity != target || signalingSession.boundPeerId() != target) {
      throwHybridError(HybridTransportError::noTargetIdentity);
    }
    // Participant and connection state are read afresh on each pass, so a dropped room ends the
    // send at once with notConnected and does not use up the remaining attempts.
    const auto local = room_->localParticipant();
    if (room_->connectionState() != platform::room::ConnectionState::connected || !local) {
      throwHybridError(HybridTransportError::notConnected);
    }
    // The exception is carried out of the handler because C++ forbids co_await inside a catch
    // block, and the pause before the next attempt needs one.
    std::exception_ptr failure;
    try {
      co_await local->publishData(bytes, options);
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    // Cancellation is never retried. On the tenth failure (attempt 9) the original exception is
    // rethrown, so the caller sees the real cause.
    if (platform::isCancellation(failure) || attempt == kPublishAttempts - 1) std::rethrow_exception(failure);
    co_await platform::sleepFor(mainLoop_, delay);
    if (cancellationRequested(co_await asio::this_coro::cancellation_state)) throwCancellation();
    delay = std::min<platform::Duration>(delay * 2, kLongestRetryDelay);
  }
}

// The payload becomes a string field of the envelope, hence the UTF-8 check. A size exactly at the
// maximum still passes, and a missing target is reported as malformed too, before it could be
// dereferenced.
asio::awaitable<void> HybridP2PTransport::sendAuthenticatedSignaling(HybridAuthenticatedSignalingType type,
                                                                     std::vector<std::uint8_t> payload) {
  const std::string text(payload.begin(), payload.end());
  if (!targetIdentity || !platform::isValidUtf8(text) || text.size() > maximumSignalingPayloadBytes) {
    throw P2PSignalingFailure(P2PSignalingError::malformed);
  }
  co_await sendSignaling(messageType(type), text, *targetIdentity);
}

std::vector<std::string> HybridP2PTransport::computeLocalLANPrefixes() const {
  return lanPrefixes(discovery_.interfaces ? discovery_.interfaces->interfaceAddresses()
                                           : platform::currentInterfaceAddresses());
}

// Only the side that is not the initiator publishes its prefixes, and only while the given
// generation and target are still the current attempt. Failures other than cancellation are logged
// and swallowed, so a lost probe does not fail the caller.
asio::awaitable<void> HybridP2PTransport::publishLANProbe(std::int64_t generation, std::string target) {
  const auto self = shared_from_this();
  if (isInitiator || config_.disableQUICDirect) co_return;
  if (!isCurrentDirectAttempt(generation, target, nullptr,
                              cancellationRequested(co_await asio::this_coro::cancellation_state))) {
    co_return;
  }
  localLANPrefixes = computeLocalLANPrefixes();
  // An overlap is only logged; the probe goes out with or without one.
  if (const auto overlap = lanPrefixOverlap(localLANPrefixes, peerLANPrefixes)) {
    logger_->debug("Local LAN probe overlap detected: {}", *overlap);
  }
  const auto payload = encodeLANProbePayload({localLANPrefixes});
  if (!payload) {
    logger_->warn("Failed to publish LAN probe: {}", "the prefixes are not UTF-8 text");
    co_return;
  }
  if (!isCurrentDirectAttempt(generation, target, nullptr,
                              cancellationRequested(co_await asio::this_coro::cancellation_state))) {
    co_return;
  }
  // Taken before the send suspends, since the member may be replaced by the time the log line is
  // written.
  const auto count = localLANPrefixes.size();
  try {
    co_await sendSignaling(P2PSignalingMessageType::lanProbe, *payload, target);
    logger_->debug("Published LAN probe with {} prefixes", count);
  } catch (...) {
    const auto error = std::current_exception();
    if (platform::isCancellation(error)) throw;
    logger_->warn("Failed to publish LAN probe: {}", describeError(error));
  }
}

// Any earlier loop is cancelled first, so that two loops do not spend the same round counter. The
// first periodic probe comes 5 s after the start.
void HybridP2PTransport::startBrowserProbeTask() {
  cancelBrowserProbeTask();
  // The transport is held weakly across the sleep, so a waiting loop does not keep it alive; the
  // main loop's address is captured separately because the sleep runs without a strong reference.
  browserProbeTask =
      platform::spawn(mainLoop_, [weak = weak_from_this(), loop = &mainLoop_]() -> asio::awaitable<void> {
        for (;;) {
          if (cancellationRequested(co_await asio::this_coro::cancellation_state)) co_return;
          co_await platform::sleepFor(*loop, kBrowserProbeInterval);  // a cancelled sleep ends the task
          const auto self = weak.lock();
          if (!self) co_return;
          if (self->mode() == HybridTransportMode::quicP2P || self->browserProbeCount >= kBrowserProbeRounds) {
            self->cancelBrowserProbeTask();
            co_return;
          }
          // Without remote candidates the tick is skipped and no round is counted, so the loop
          // keeps waiting for them.
          if (!self->lastRemoteICECandidates.empty()) {
            co_await self->publishBrowserProbe("periodic");
            co_await self->runDirectRerace();
          }
        }
      });
}

asio::awaitable<void> HybridP2PTransport::publishInitialBrowserProbe(std::string reason, std::int64_t generation,
                                                                     std::string target) {
  const auto self = shared_from_this();
  if (cancellationRequested(co_await asio::this_coro::cancellation_state)) co_return;
  if (generation != directAttemptGeneration || targetIdentity != target || browserProbeInitialPublished ||
      lastRemoteICECandidates.empty() || mode() == HybridTransportMode::quicP2P ||
      browserProbeCount > kBrowserProbeRounds - 1) {
    co_return;
  }
  // Set before the await: a second call arriving while the first is suspended finds the flag and
  // returns. It stays set even if the probe then finds nothing to publish.
  browserProbeInitialPublished = true;
  co_await publishBrowserProbe(std::move(reason));
}

// Once the direct path is up or the transport is disconnected, a round is stale. The caller passes
// in its cancellation state because a plain function cannot await it.
bool HybridP2PTransport::probeRoundIsCurrent(std::int64_t generation, const std::string& target,
                                             bool taskCancelled) const {
  const auto now = mode();
  return !taskCancelled && generation == directAttemptGeneration && targetIdentity == target &&
         (now == HybridTransportMode::connecting || now == HybridTransportMode::quicRelay);
}

asio::awaitable<void> HybridP2PTransport::publishBrowserProbe(std::string reason) {
  const auto self = shared_from_this();
  const auto now = mode();
  const bool probing = now == HybridTransportMode::connecting || now == HybridTransportMode::quicRelay;
  const bool canPublish =
      platformSignalingPublisher_ || (room_ && room_->connectionState() == platform::room::ConnectionState::connected);
  if (isInitiator || config_.disableQUICDirect || !probing || !canPublish ||
      browserProbeCount > kBrowserProbeRounds - 1 || lastRemoteICECandidates.empty() || !targetIdentity) {
    co_return;
  }
  // Target and generation are copied before the address queries suspend; comparing them afterwards
  // shows whether the peer or the attempt changed meanwhile.
  const auto target = *targetIdentity;
  const auto generation = directAttemptGeneration;
  const auto mappings = co_await gatherBrowserProbeMappings();
  if (!probeRoundIsCurrent(generation, target, cancellationRequested(co_await asio::this_coro::cancellation_state)) ||
      mappings.empty()) {
    co_return;
  }
  // A round counts once mappings exist, even if every send then fails, while an empty gathering
  // costs nothing. With a count of 2 the guard above still passes and this makes it 3; the next
  // call is refused.
  ++browserProbeCount;
  co_await publishProbeMappings(mappings, reason, target, generation);
}

// The reference parameters live in the awaiting caller's coroutine frame, so this must be awaited
// directly and not spawned on its own.
asio::awaitable<void> HybridP2PTransport::publishProbeMappings(const std::vector<BrowserProbePayload>& mappings,
                                                               const std::string& reason, const std::string& target,
                                                               std::int64_t generation) {
  // The message type and the payload encoding below both follow remoteDesktopMode and must change
  // together.
  const auto type =
      remoteDesktopMode ? P2PSignalingMessageType::quicNativeProbe : P2PSignalingMessageType::browserProbe;
  const auto typeName = p2pSignalingMessageTypeName(type);
  int sent = 0;
  for (const auto& mapping : mappings) {
    // Each send may suspend for seconds of retries, so currency is checked again before every
    // mapping; a stale round stops midway, without the summary or the pause.
    if (!probeRoundIsCurrent(generation, target, cancellationRequested(co_await asio::this_coro::cancellation_state))) {
      co_return;
    }
    const auto payload = remoteDesktopMode ? encodeQUICNativeProbeEnvelope({.ip = mapping.ip, .port = mapping.port})
                                           : encodeBrowserProbePayload(mapping);
    if (!payload) {
      logger_->warn("Failed to publish {} {}:{}: {}", typeName, mapping.ip, mapping.port, "the address is not UTF-8");
      continue;
    }
    try {
      co_await sendSignaling(type, *payload, target);
      ++sent;
    } catch (...) {
      // One failed mapping does not stop the others; only cancellation leaves the loop.
      const auto error = std::current_exception();
      if (platform::isCancellation(error)) throw;
      logger_->warn("Failed to publish {} {}:{}: {}", typeName, mapping.ip, mapping.port, describeError(error));
    }
  }
  if (sent == 0) co_return;
  logger_->info("Published {} {}/{} mapping(s) for {}, attempt {}/{}", typeName, sent, mappings.size(), reason,
                browserProbeCount, kBrowserProbeRounds);
  // The caller is held for 250 ms after a successful send, which in the periodic loop delays the
  // direct re-race that follows. A round that sent nothing skips this pause.
  try {
    co_await platform::sleepFor(mainLoop_, kBrowserProbeSettle);
  } catch (const std::system_error&) {
    // Cancelled: return at once.
  }
}

// Each configured server is queried in its own task with a 1.5 s limit, and results are taken in
// the order the group delivers them. An injected query takes precedence over the STUN one.
asio::awaitable<std::vector<BrowserProbePayload>> HybridP2PTransport::gatherBrowserProbeMappings() {
  const auto self = shared_from_this();
  auto query = discovery_.queryReflexiveAddress;
  if (!query) query = HybridPathDiscovery::stunQuery(mainLoop_, *discovery_.io);
  using Found = std::optional<BrowserProbePayload>;
  platform::TaskGroup<Found> group(mainLoop_);
  for (const auto& server : discovery_.settings.browserProbeServers) {
    group.spawn([query, server]() -> asio::awaitable<Found> {
      const auto reflexive = co_await query(server, kBrowserProbeTimeoutSeconds);
      // An address that is not public is dropped here, just like a query without an answer.
      if (!reflexive || !isPublicProbeAddress(reflexive->ip)) co_return std::nullopt;
      co_return BrowserProbePayload{reflexive->ip, reflexive->port};
    });
  }
  std::vector<BrowserProbePayload> mappings;
  // Three layers are unwrapped: the loop ends when the group has nothing more, then a task without
  // a result is skipped, then one that found no usable address.
  while (auto next = co_await group.next()) {
    if (!*next || !**next) continue;
    const auto& mapping = ***next;
    // Two servers reporting the same address and port give one mapping, so the peer is not sent
    // the same probe twice in a round.
    if (std::ranges::find(mappings, mapping) == mappings.end()) mappings.push_back(mapping);
  }
  co_return mappings;
}

}  // namespace qel::transport
