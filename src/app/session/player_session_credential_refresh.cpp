// The relay credential refresh loop of a joined session: sleep until a
// refresh is due, ask the service for a refreshed room description, hand the
// new credentials to the receivers, session review and chat, and fail the
// session once they can no longer be kept valid.
//
// Cancellation: once the loop's task is cancelled every later co_await
// throws; the loop's quiet ends catch that and touch nothing.
#include <algorithm>
#include <chrono>
#include <limits>

#include <asio/this_coro.hpp>

#include "app/base/player_published_state.hpp"
#include "app/base/player_runtime.hpp"
#include "app/base/task_launch.hpp"
#include "app/session/player_session.hpp"
#include "app/session/player_session_host.hpp"
#include "conference/chat/chat_service.hpp"
#include "conference/review/session_review_controller.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/sleep.hpp"
#include "services/connection_service.hpp"
#include "services/room_info.hpp"
#include "services/relay_token_refresh_policy.hpp"
#include "transport/receivers/relay/quic_relay_receiver.hpp"
#include "transport/receivers/colour_stream/colour_stream_receiver.hpp"

namespace qel::app {

namespace {

constexpr std::string_view kRefreshUnsafeText = "The session relay credentials cannot be refreshed safely.";
constexpr std::string_view kRefreshExpiredText = "Session relay credentials expired before they could be refreshed.";
constexpr std::string_view kRefreshNoExpiryText = "The refreshed session omitted its credential expiry.";
// Also serves as a marker: after a successful refresh the loop clears the published error only if
// it starts with this text, so an error set by something else stays on show.
constexpr std::string_view kRefreshRetryPrefix = "Token refresh failed; retrying:";
// Longest single slice of a sleep. Waking this often lets a wall clock that was moved forward be
// noticed within about half a minute instead of at the end of the whole wait.
constexpr double kRefreshRecheckSeconds = 30;
// About 292 years: far enough to mean "not soon", small enough for any
// nanosecond arithmetic done with it.
constexpr double kRefreshLongestSeconds = 9.2e9;

bool refreshTextPresent(const std::optional<std::string>& text) { return text && !text->empty(); }

// Seconds from now until `expiresAt` on the wall clock, never negative and
// bounded, so that a far-future date from the service can still become a
// deadline or a duration.
double refreshSecondsUntil(const platform::Clocks& clocks, platform::SystemTime expiresAt) {
  const auto seconds = std::chrono::duration<double>(expiresAt - clocks.wallNow()).count();
  // A date already passed gives 0: an expiry ten seconds ago would be -10 here, and callers rely
  // on a value that is never below zero.
  if (!(seconds > 0)) return 0;
  return std::min(seconds, kRefreshLongestSeconds);
}

std::uint64_t refreshUptimeNs(const platform::Clocks& clocks) {
  const auto ticks = clocks.continuousNow().time_since_epoch().count();
  // A negative count would wrap to a huge unsigned value in the cast and push deadlines far away,
  // so it is taken as 0.
  return ticks < 0 ? 0 : static_cast<std::uint64_t>(ticks);
}

// Reports on the coroutine that awaits it, and counts whatever kind of cancellation has been
// recorded, not just the terminal one.
asio::awaitable<bool> refreshTaskCancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

services::RelayTokenRefreshPolicy PlayerSession::credentialRefreshPolicy() {
  return services::RelayTokenRefreshPolicy::make(300, 30, 5, 60, 5);
}

// Replaces the refresh loop of the session with one for this room. A room without a relay
// subscriber token gets no loop and is no failure; a room that has the token but lacks its expiry,
// session secret or participant identifier fails the connection before this returns.
void PlayerSession::scheduleCredentialRefresh(std::shared_ptr<services::ConnectionService> service,
                                              services::RoomInfo room, platform::Uuid attempt,
                                              std::uint64_t generation) {
  auto& main = state();
  // Comes before the early returns, so a room that needs no refresh, or cannot have one, still
  // ends the loop of the room before it.
  if (main.quickConnectTokenRefreshTask) main.quickConnectTokenRefreshTask->cancel();
  main.quickConnectTokenRefreshTask.reset();
  if (!refreshTextPresent(room.relaySubscriberToken)) return;
  // The loop dereferences the expiry without asking again, so this check is its precondition.
  if (!room.expiresAt || !refreshTextPresent(room.sessionSecret) || !refreshTextPresent(room.participantID)) {
    failConnection(generation, attempt, std::string(kRefreshUnsafeText));
    return;
  }
  // The captures are moved out when the task runs, which is why the lambda is mutable and can
  // serve one run only.
  auto operation = [weakSelf = self_, service = std::move(service), room = std::move(room), attempt,
                    generation]() mutable -> asio::awaitable<void> {
    auto loop = runCredentialRefreshLoop(std::move(weakSelf), std::move(service), std::move(room), attempt, generation);
    co_await std::move(loop);
  };
  main.quickConnectTokenRefreshTask = launchIsolatedTask(*links_.runtime.mainLoop, std::move(operation));
}

// Takes the session as a weak pointer instead of working on a member's own object, so that it can
// find the session gone after an await and end.
asio::awaitable<void> PlayerSession::runCredentialRefreshLoop(std::weak_ptr<PlayerSession> weakSelf,
                                                              std::shared_ptr<services::ConnectionService> service,
                                                              services::RoomInfo room, platform::Uuid attempt,
                                                              std::uint64_t generation) {
  const auto policy = credentialRefreshPolicy();
  // The session (and its owner) is held strongly only between awaits.
  auto current = [&]() -> std::shared_ptr<PlayerSession> {
    auto self = weakSelf.lock();
    // A vanished session and a superseded pipeline or attempt look the same to the loop: both give
    // null and end it quietly.
    if (!self || !self->host_.isCurrentPipelineAttempt(generation, attempt)) return nullptr;
    return self;
  };
  try {
    // Borrowed from the runtime and used after the session reference is dropped, so the clocks
    // must outlive this task.
    const platform::Clocks* clocks = nullptr;
    {
      const auto self = weakSelf.lock();
      if (!self) co_return;
      clocks = self->links_.runtime.clocks;
    }
    auto expiresAt = *room.expiresAt;
    // The expiry is kept twice, as a wall clock date and as a deadline on the continuous clock
    // fixed when the credentials arrived.
    auto expiryDeadline =
        services::RelayTokenRefreshPolicy::deadline(refreshUptimeNs(*clocks), refreshSecondsUntil(*clocks, expiresAt));
    if (const bool cancelled = co_await refreshTaskCancelled(); cancelled || !current()) co_return;
    std::int64_t retries = 0;
    for (;;) {
      // The smaller remainder counts. If 200 seconds are left and the wall clock is then set back
      // by 600, the date claims 800 but the deadline still says 200, so the refresh is not put off
      // beyond the real expiry.
      const auto left =
          std::min(services::RelayTokenRefreshPolicy::secondsBetween(expiryDeadline, refreshUptimeNs(*clocks)),
                   refreshSecondsUntil(*clocks, expiresAt));
      // The first request after fresh credentials is timed by the initial delay, later ones by the
      // number of failures in a row. No delay at all is taken to mean that no further attempt
      // fits, and the session fails.
      const auto wait = retries == 0 ? policy.initialDelay(left) : policy.retryDelay(retries, left);
      if (!wait) {
        if (const auto self = current()) self->failConnection(generation, attempt, std::string(kRefreshExpiredText));
        co_return;
      }
      {
        // This reference lasts through the sleep, which reads the session's members after each
        // wake.
        const auto self = current();
        if (!self) co_return;
        auto sleep = self->sleepForCredentialRefresh(*wait);
        co_await std::move(sleep);
      }
      // The sleep returns in the same way whether it ran out, was cut short or was cancelled, so
      // only these checks tell the loop to stop.
      if (const bool cancelled = co_await refreshTaskCancelled(); cancelled || !current()) co_return;
      // The wait can overrun, for instance when the machine was suspended; credentials past their
      // date are not sent to the service.
      if (refreshSecondsUntil(*clocks, expiresAt) <= 0) {
        if (const auto self = current()) self->failConnection(generation, attempt, std::string(kRefreshExpiredText));
        co_return;
      }
      auto request = service->refreshToken(room);
      auto reply = co_await std::move(request);
      if (const bool cancelled = co_await refreshTaskCancelled(); cancelled) co_return;
      const auto self = current();
      if (!self) co_return;
      if (!reply) {
        // A watermark policy error ends the session at once. Other errors are shown and retried
        // against the unchanged expiry, until the policy grants no further delay.
        if (services::errorAs<core::ViewerWatermarkPolicyError>(reply.error()) != nullptr) {
          self->failConnection(generation, attempt, services::describe(reply.error()));
          co_return;
        }
        self->host_.published().errorMessage.set(std::string(kRefreshRetryPrefix) + " " +
                                                 services::describe(reply.error()));
        ++retries;
        continue;
      }
      auto refreshed = std::move(*reply);
      // An enabled watermark stops the clean outputs before any credential
      // of the refreshed session is used.
      self->applyWatermarkPolicy(refreshed.viewerWatermarkPolicy);
      // This is the room token, which review and chat use; the relay's subscriber token is
      // separate and goes to the receivers below.
      self->links_.room.sessionReview.updateCredentials(refreshed.roomID, refreshed.token);
      self->links_.room.chatService.updateCommentStoreToken(refreshed.token);
      // Without a new date no next refresh can be timed, so the session fails instead of going on
      // with the old one.
      if (!refreshed.expiresAt) {
        self->failConnection(generation, attempt, std::string(kRefreshNoExpiryText));
        co_return;
      }
      expiresAt = *refreshed.expiresAt;
      expiryDeadline = services::RelayTokenRefreshPolicy::deadline(refreshUptimeNs(*clocks),
                                                                   refreshSecondsUntil(*clocks, expiresAt));
      if (refreshTextPresent(refreshed.relaySubscriberToken)) {
        // Either receiver may be absent, as the join makes one or the other depending on the room
        // type.
        if (const auto& receiver = self->state().quicRelayReceiver)
          receiver->updateSubscriberToken(*refreshed.relaySubscriberToken);
        if (const auto& colour = self->state().colourStreamReceiver)
          colour->updateRelayToken(*refreshed.relaySubscriberToken);
      } else {
        // The receivers keep the credential they hold.
        refreshed.relaySubscriberToken = room.relaySubscriberToken;
      }
      // The next request is built from this description. A missing relay token was filled in above
      // first, so it survives several replies in a row that omit it.
      room = std::move(refreshed);
      if (const auto& message = self->host_.published().errorMessage.value();
          message && message->starts_with(kRefreshRetryPrefix))
        self->host_.published().errorMessage.set(std::nullopt);
      retries = 0;
    }
  } catch (...) {
    // The loop's task was cancelled: end without touching anything.
    if (!platform::isCancellation(std::current_exception())) throw;
  }
}

// Waits until either clock reaches its own deadline, in slices. With 75 seconds to wait and steady
// clocks it sleeps 30, 30 and 15 seconds, comparing both clocks after each slice.
asio::awaitable<void> PlayerSession::sleepForCredentialRefresh(double seconds) {
  const auto& clocks = *links_.runtime.clocks;
  const auto span = platform::durationFromSeconds(std::clamp(seconds, 0.0, kRefreshLongestSeconds));
  const auto wallDeadline = clocks.wallNow() + std::chrono::duration_cast<platform::WallClock::duration>(span);
  const auto continuousDeadline = clocks.continuousNow() + span;
  const std::weak_ptr<PlayerSession> weakSelf = self_;
  try {
    for (;;) {
      if (const bool cancelled = co_await refreshTaskCancelled(); cancelled) co_return;
      const auto continuousNow = clocks.continuousNow();
      const auto wallNow = clocks.wallNow();
      // A wall clock moved forward ends the wait early, while one set back cannot lengthen it,
      // because the continuous deadline still holds.
      if (wallNow >= wallDeadline || continuousNow >= continuousDeadline) break;
      const auto recheck =
          std::min<platform::Duration>(std::chrono::duration_cast<platform::Duration>(wallDeadline - wallNow),
                                       platform::durationFromSeconds(kRefreshRecheckSeconds));
      const auto wake = std::min(continuousDeadline, continuousNow + recheck);
      const auto self = weakSelf.lock();
      if (!self) co_return;
      auto& loop = *links_.runtime.mainLoop;
      // The slice is a task of its own, and its handle is put into the session state, so a
      // teardown can cut the wait short without holding the loop's handle.
      auto sleeper = launchIsolatedTask(loop, [&loop, delay = wake - continuousNow]() -> asio::awaitable<void> {
        auto sleeping = platform::sleepFor(loop, delay);
        co_await std::move(sleeping);
      });
      self->state().quickConnectRefreshSleep = sleeper;
      try {
        auto joined = sleeper.joined();
        co_await std::move(joined);
      } catch (...) {
        // The loop was cancelled while waiting: the sleep ends with it.
        sleeper.cancel();
        co_return;
      }
      // Teardown cancelled the sleep itself: the caller's checks stop the loop.
      if (sleeper.isCancelled()) break;
    }
  } catch (...) {
    co_return;
  }
  if (const auto self = weakSelf.lock()) self->state().quickConnectRefreshSleep.reset();
}

}  // namespace qel::app
