// Viewer registration and routing: every viewer present at stream start or
// joining later is counted, routed (the newest viewer as the direct target,
// or a colour session's first viewer direct and the others through the
// relay) and given a clean start; a colour session's relay fan-out that
// fails is recovered with a bounded number of attempts. Everything here runs
// on the main loop.
#include <algorithm>
#include <chrono>

#include <spdlog/spdlog.h>

#include "platform/runtime/sleep.hpp"
#include "transport/sender/hybrid_stream_sender.hpp"

namespace qel::transport {
namespace {

using namespace std::chrono_literals;

// Waits before the first, second and third attempt. The attempt number indexes this array, so it
// needs at least kRecoveryAttempts entries.
constexpr std::chrono::nanoseconds kRecoveryDelays[] = {250ms, 750ms, 1500ms};
constexpr int kRecoveryAttempts = 3;

// Everyone in the join order except the primary depends on the relay. Three viewers with a primary
// give 2; once that primary has left and none is set, the remaining two still give 2.
int relayViewerCount(const ColourViewerDeliveryPolicy& policy) {
  return int(policy.viewerJoinOrder.size()) - (policy.primaryViewerIdentity ? 1 : 0);
}

}  // namespace

std::vector<HybridStreamSender::ViewerParticipant> HybridStreamSender::viewerParticipants() const {
  std::vector<ViewerParticipant> viewers;
  if (!room_) return viewers;
  // The same rule as for who may send control messages: the service's own
  // participants, declared senders and participants that may not subscribe
  // are never routed, so none of them can take a colour session's direct
  // path.
  for (const auto& participant : room_->remoteParticipants()) {
    if (auto identity = viewerIdentity(*participant))
      viewers.push_back({std::move(*identity), participant->joinedAt()});
  }
  return viewers;
}

void HybridStreamSender::reportDeliveryHealth(const ColourViewerDeliveryHealth& health) {
  if (onViewerDeliveryHealthChanged) onViewerDeliveryHealthChanged(health);
}

// Registers the viewers one after another in the order the policy gives. The order matters,
// because each registration can change who holds the direct path. The colour metadata is read once
// under the lock, which is released before the first await.
asio::awaitable<void> HybridStreamSender::bootstrapExistingViewers(StreamMetadata metadata) {
  std::vector<std::pair<std::string, std::optional<ColourViewerDeliveryPolicy::JoinDate>>> present;
  for (auto& viewer : viewerParticipants()) present.emplace_back(std::move(viewer.identity), viewer.joinedAt);
  const auto viewers = ColourViewerDeliveryPolicy::orderedViewerIdentities(present);
  if (viewers.empty()) co_return;
  std::optional<std::vector<std::uint8_t>> colorData;
  {
    const std::lock_guard lock(state_->lock);
    colorData = state_->colorMetadata;
  }
  logger_->info("Bootstrapping {} viewer(s) already in room", viewers.size());
  for (const auto& identity : viewers) {
    if (onParticipantJoined) onParticipantJoined(identity);
    auto registration = registerViewer(identity, metadata, colorData);
    co_await std::move(registration);
  }
}

// Counts a new viewer, tries the direct path where the policy allows it, then asks for a clean
// start and re-sends the stream description. Under the colour policy it also makes sure that a
// needed relay is up, and hands over to the recovery task when it is not.
asio::awaitable<void> HybridStreamSender::registerViewer(std::string identity, StreamMetadata metadata,
                                                         std::optional<std::vector<std::uint8_t>> colorData) {
  // The identity is inserted before the first await, so a viewer found both by the bootstrap and
  // by a join event is set up only once.
  if (!connectedViewers.insert(identity).second) co_return;
  if (onViewerCountChanged) onViewerCountChanged(int(connectedViewers.size()));
  const bool p2pDisabled = transport_->config().disableP2P;

  // Each new viewer becomes the target of a connection attempt here. A failure is only logged, and
  // the keyframe request and the re-send go ahead regardless. The relay requirement and delivery
  // health are not touched on this route.
  if (config_.viewerRoutingPolicy() == ViewerRoutingPolicy::replaceDirectTarget) {
    if (!p2pDisabled) {
      try {
        auto connect = connectToViewer(identity);
        co_await std::move(connect);
      } catch (const std::exception& error) {
        logger_->warn("P2P to {} failed, will use relay: {}", identity, error.what());
      }
    }
    requestCleanStartKeyframe(false);
    if (config_.autoResendOnJoin()) {
      auto resend = resendViewerBootstrap(std::move(metadata), std::move(colorData));
      (void)co_await std::move(resend);
    }
    co_return;
  }

  // The policy decides from the join order whether this viewer may try the direct path or belongs
  // to the relay fan-out.
  const auto decision = colourViewerDeliveryPolicy.registerViewer(identity);
  if (decision.shouldAttemptP2P && !p2pDisabled) {
    try {
      auto connect = connectToViewer(identity);
      co_await std::move(connect);
    } catch (const std::exception& error) {
      logger_->warn("P2P to primary Colour viewer {} failed, using relay: {}", identity, error.what());
    }
  } else if (decision.relayFanoutRequired) {
    logger_->info("Colour viewer {} assigned to relay fan-out; primary={}", identity,
                  decision.primaryViewerIdentity.value_or("none"));
  }
  // Counted after the connection attempt: viewers may have come and gone
  // while it ran.
  const int viewerCount = int(colourViewerDeliveryPolicy.viewerJoinOrder.size());
  // With one viewer who is the primary this is 1 - 1 = 0 and no relay is needed; a second viewer
  // makes it 1.
  const bool relayNeeded = relayViewerCount(colourViewerDeliveryPolicy) > 0;
  bool delivered = true;
  if (relayNeeded) {
    auto attempt = transport_->attemptQUICRelay();
    if (!co_await std::move(attempt)) {
      logger_->warn("Required Colour relay fan-out is not connected for {} viewers", viewerCount);
      reportDeliveryHealth(
          ColourViewerDeliveryHealth::degraded(viewerCount, 0, "Required Colour relay fan-out is not connected"));
      // The bootstrap is not sent on this route. The recovery task sends it after connecting, and
      // since no connection was up, it starts with a plain attempt rather than a restart.
      scheduleColourRelayRecovery(false);
      co_return;
    }
    // Set before the bootstrap is sent, so that its delivery is already judged with the relay as a
    // required leg.
    transport_->setRelayFanoutRequired(true);
    requestCleanStartKeyframe(true);
    auto resend = resendViewerBootstrap(std::move(metadata), std::move(colorData));
    delivered = co_await std::move(resend);
  } else {
    // With no viewer on the relay the result of the re-send is not looked at: delivered stays true
    // and the session is reported as ready.
    transport_->setRelayFanoutRequired(false);
    requestCleanStartKeyframe(true);
    auto resend = resendViewerBootstrap(std::move(metadata), std::move(colorData));
    (void)co_await std::move(resend);
  }
  if (delivered) {
    reportDeliveryHealth(ColourViewerDeliveryHealth::ready(viewerCount));
    co_return;
  }
  logger_->warn("Required Colour relay rejected viewer bootstrap sideband for {} viewers", viewerCount);
  reportDeliveryHealth(
      ColourViewerDeliveryHealth::degraded(viewerCount, 0, "Required Colour relay rejected viewer bootstrap sideband"));
  // The relay was connected but refused the data, so recovery begins by restarting that connection
  // instead of reusing it.
  scheduleColourRelayRecovery(true);
}

// Reacts only under the colour policy and while some viewer depends on the relay. Health is
// reported on each such call, but a recovery that is already pending is left to run.
void HybridStreamSender::handleRelayFanoutDegraded(const ColourRelayFanoutMetrics& metrics) {
  if (config_.viewerRoutingPolicy() != ViewerRoutingPolicy::colourPrimaryWithRelayFanout) return;
  if (relayViewerCount(colourViewerDeliveryPolicy) <= 0) return;
  const std::string text = "Relay rejected required media; failures=" + std::to_string(metrics.requiredSendFailures);
  logger_->warn("{}", text);
  reportDeliveryHealth(
      ColourViewerDeliveryHealth::degraded(int(colourViewerDeliveryPolicy.viewerJoinOrder.size()), 0, text));
  scheduleColourRelayRecovery(true);
}

// Allows one recovery at a time: while a handle exists, a further request is dropped together with
// its restart choice. The run number lets a task tell whether a newer recovery has replaced it.
void HybridStreamSender::scheduleColourRelayRecovery(bool restartRelayFirst) {
  if (colourRelayRecoveryTask) return;
  const std::uint64_t run = ++colourRecoveryRun_;
  colourRelayRecoveryTask = platform::spawn(
      mainLoop_, [weak = weak_from_this(), loop = &mainLoop_, restartRelayFirst, run]() -> asio::awaitable<void> {
        try {
          auto recovery = runColourRelayRecovery(weak, *loop, restartRelayFirst, run);
          co_await std::move(recovery);
        } catch (const std::exception& error) {
          // A failure other than a cancellation (whose canceller clears the
          // handle) must not leave a handle behind that would refuse every
          // later recovery.
          const auto self = weak.lock();
          if (self && self->colourRecoveryRun_ == run && !platform::isCancellation(std::current_exception())) {
            self->logger_->warn("Colour relay fan-out recovery failed: {}", error.what());
            self->colourRelayRecoveryTask.reset();
          }
        }
      });
}

// Makes up to three attempts, each a wait, a check that recovery is still wanted, a reconnect and
// a new bootstrap. It works from a weak pointer instead of a member's this, so the sender may be
// destroyed during a wait or a reconnect.
asio::awaitable<void> HybridStreamSender::runColourRelayRecovery(std::weak_ptr<HybridStreamSender> weak,
                                                                 platform::RunLoop& loop, bool restartRelayFirst,
                                                                 std::uint64_t run) {
  // The task ends by clearing its own handle, unless it was cancelled: the
  // canceller cleared it and may have scheduled a new recovery since.
  const auto finish = [run](HybridStreamSender& self) {
    if (self.colourRecoveryRun_ == run) self.colourRelayRecoveryTask.reset();
  };
  for (int attempt = 0; attempt < kRecoveryAttempts; ++attempt) {
    bool cancelled = false;
    try {
      co_await platform::sleepFor(loop, kRecoveryDelays[attempt]);
    } catch (const std::system_error&) {
      cancelled = true;
    }
    auto self = weak.lock();
    if (cancelled || !self || self->colourRecoveryRun_ != run) co_return;
    const int relayViewers = relayViewerCount(self->colourViewerDeliveryPolicy);
    // The relay viewers may have left during the wait. Ending through finish clears the handle, so
    // a later join can schedule a new recovery.
    if (relayViewers <= 0) co_return finish(*self);
    const int viewerCount = int(self->colourViewerDeliveryPolicy.viewerJoinOrder.size());
    self->reportDeliveryHealth(
        ColourViewerDeliveryHealth::degraded(viewerCount, attempt + 1, "Recovering required Colour relay fan-out"));
    std::optional<StreamMetadata> metadata;
    std::optional<std::vector<std::uint8_t>> colorData;
    {
      const std::lock_guard lock(self->state_->lock);
      // Read anew on each attempt, so the viewers get the current description. A stream that has
      // stopped leaves metadata empty and ends the recovery.
      if (self->state_->isStreaming) metadata = self->state_->metadata;
      colorData = self->state_->colorMetadata;
    }
    if (!metadata) co_return finish(*self);
    // This copy of the transport pointer lets the reconnect be called after self is released.
    const auto hybrid = self->transport_;
    self.reset();  // not held across the awaits
    bool ok = false;
    // Only the first attempt can force a restart; later ones use the ordinary connection attempt.
    if (attempt == 0 && restartRelayFirst) {
      auto restart = hybrid->reconnectQUICRelay();
      ok = co_await std::move(restart);
    } else {
      auto connect = hybrid->attemptQUICRelay();
      ok = co_await std::move(connect);
    }
    bool delivered = false;
    if (ok) {
      // The sender may have gone while the relay was connecting, so it is locked again. It is then
      // held across the re-send, which runs as its member.
      self = weak.lock();
      if (self) {
        hybrid->setRelayFanoutRequired(true);
        self->requestCleanStartKeyframe(true);
        auto resend = self->resendViewerBootstrap(std::move(*metadata), std::move(colorData));
        delivered = co_await std::move(resend);
      }
    }
    self = weak.lock();
    if (!self) co_return;
    if (delivered) {
      self->reportDeliveryHealth(ColourViewerDeliveryHealth::ready(viewerCount));
      co_return finish(*self);
    }
    // After the third failure the fan-out is reported as unavailable rather than degraded. The
    // handle is cleared, so a later join or relay failure can start a fresh series.
    if (attempt == kRecoveryAttempts - 1) {
      self->reportDeliveryHealth(
          ColourViewerDeliveryHealth::unavailable(viewerCount, "Colour relay fan-out recovery exhausted"));
      co_return finish(*self);
    }
  }
}

// --- participants -------------------------------------------------------------

void HybridStreamSender::participantDidConnect(platform::room::Room&,
                                               const std::shared_ptr<platform::room::RemoteParticipant>& participant) {
  // Moves the work to the main loop, where the viewer state is used. The participant is captured
  // by shared pointer and stays alive until the arrival has been handled.
  platform::spawn(mainLoop_, [weak = weak_from_this(), participant]() -> asio::awaitable<void> {
    const auto self = weak.lock();
    if (!self || !participant) co_return;
    auto arrival = self->viewerArrived(participant);
    co_await std::move(arrival);
  });
}

asio::awaitable<void> HybridStreamSender::viewerArrived(
    std::shared_ptr<platform::room::RemoteParticipant> participant) {
  std::optional<StreamMetadata> metadata;
  std::optional<std::vector<std::uint8_t>> colorData;
  {
    const std::lock_guard lock(state_->lock);
    // Arrivals before the stream runs or has metadata are ignored here; bootstrapExistingViewers
    // registers those already in the room.
    if (!state_->isStreaming || !state_->metadata) co_return;
    metadata = state_->metadata;
    colorData = state_->colorMetadata;
  }
  const std::string identity = participant->identity().value_or("unknown");
  logger_->info("New participant: {}", identity);
  // The callback fires for every participant that gets this far, viewer or not. The check below
  // keeps the others from being counted and routed.
  if (onParticipantJoined) onParticipantJoined(identity);
  if (!viewerIdentity(*participant)) co_return;
  auto registration = registerViewer(identity, std::move(*metadata), std::move(colorData));
  co_await std::move(registration);
}

void HybridStreamSender::participantDidDisconnect(
    platform::room::Room&, const std::shared_ptr<platform::room::RemoteParticipant>& participant) {
  std::string identity = (participant ? participant->identity() : std::nullopt).value_or("unknown");
  logger_->info("Participant left: {}", identity);
  // The identity is copied out before posting, so the posted work does not need the participant
  // any more.
  mainLoop_.post([weak = weak_from_this(), identity = std::move(identity)] {
    if (const auto self = weak.lock()) self->viewerLeft(identity);
  });
}

// Undoes a registration. The departure callback fires for any participant, but counts and routing
// change only if the identity had been registered as a viewer.
void HybridStreamSender::viewerLeft(const std::string& identity) {
  if (onParticipantLeft) onParticipantLeft(identity);
  if (connectedViewers.erase(identity) == 0) return;
  if (onViewerCountChanged) onViewerCountChanged(int(connectedViewers.size()));
  logger_->info("Viewer '{}' disconnected, {} viewer(s) remaining", identity, connectedViewers.size());
  if (config_.viewerRoutingPolicy() != ViewerRoutingPolicy::colourPrimaryWithRelayFanout) return;

  const auto before = colourViewerDeliveryPolicy.primaryViewerIdentity;
  colourViewerDeliveryPolicy.removeViewer(identity);
  // True only when a primary was set before the removal and none is set after it, so the departure
  // of a relay viewer does not disturb the direct path.
  const bool wasPrimary = before && !colourViewerDeliveryPolicy.primaryViewerIdentity;
  const bool relayNeeded = relayViewerCount(colourViewerDeliveryPolicy) > 0;
  transport_->setRelayFanoutRequired(relayNeeded);
  if (!relayNeeded) {
    // With nobody left on the relay, a pending recovery is pointless. Clearing the handle after
    // the cancel is the canceller's job, and without it scheduleColourRelayRecovery would refuse
    // every later request.
    if (colourRelayRecoveryTask) colourRelayRecoveryTask->cancel();
    colourRelayRecoveryTask.reset();
    reportDeliveryHealth(ColourViewerDeliveryHealth::ready(int(colourViewerDeliveryPolicy.viewerJoinOrder.size())));
  }
  if (wasPrimary) {
    transport_->handleColourPrimaryViewerLeft();
    // A keyframe is requested only if somebody is left to watch.
    if (!colourViewerDeliveryPolicy.viewerJoinOrder.empty() && onKeyframeRequested) onKeyframeRequested();
  }
}

}  // namespace qel::transport
