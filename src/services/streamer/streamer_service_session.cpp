/*
 * Keeps a streamer's registration with the service alive: it connects once, then runs two
 * independent loops, one renewing the credentials before they expire and one reporting stream
 * quality. connect() must succeed before start(), since both loops work from the room it stores,
 * and stop() is final. Requests run as tasks on the run loop, while callers may be on other
 * threads, so the room, the flags and the task handles are shared under one mutex. A successful
 * refresh replaces the stored room, and later quality reports use the new one.
 */
#include "services/streamer/streamer_service_session.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <future>
#include <utility>
#include <vector>

#include "platform/runtime/log.hpp"
#include "platform/runtime/sleep.hpp"
#include "services/streamer/streamer_quality_sampler.hpp"

namespace qel::services {

namespace streamer_service_session {

// The streamer's client never reconnects by itself: the session connects
// once and refreshes from then on.
constexpr std::int64_t kNoReconnects = 0;
// The longest single nap while waiting for a refresh, and so roughly how late a jump of the wall
// clock can be noticed.
constexpr double kWallRecheckSeconds = 30;
// About 292 years: far enough to mean "not soon", small enough for any
// nanosecond arithmetic done with it.
constexpr double kLongestWaitSeconds = 9.2e9;

const std::shared_ptr<spdlog::logger>& sessionLogger() {
  static const auto logger = platform::logger("qel.services.streamer-service");
  return logger;
}

// Seconds from now until `at` on the wall clock, never negative and bounded.
double secondsUntil(const platform::Clocks& clocks, platform::SystemTime at) {
  const auto seconds = std::chrono::duration<double>(at - clocks.wallNow()).count();
  if (!(seconds > 0)) return 0;
  return std::min(seconds, kLongestWaitSeconds);
}

// A missing text and an empty one count the same: neither can be used as a credential.
bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }

// Ends the calling task quietly when it was cancelled; anything else goes on.
void endQuietlyUnlessCancelled(const std::exception_ptr& error) {
  if (!platform::isCancellation(error)) std::rethrow_exception(error);
}

}  // namespace streamer_service_session

using namespace streamer_service_session;

std::shared_ptr<StreamerServiceSession> StreamerServiceSession::create(platform::RunLoop& loop,
                                                                       std::shared_ptr<HttpTransport> http,
                                                                       Options options) {
  // The default grid is filled in here because the report loop calls this function without
  // checking it for empty.
  if (!options.nextQualitySample) options.nextQualitySample = &StreamerQualitySampler::nextSampleDate;
  return std::shared_ptr<StreamerServiceSession>(new StreamerServiceSession(loop, std::move(http), std::move(options)));
}

StreamerServiceSession::StreamerServiceSession(platform::RunLoop& loop, std::shared_ptr<HttpTransport> http,
                                               Options options)
    : loop_(loop), http_(std::move(http)), options_(std::move(options)) {}

// stop() also runs from here, when no shared owner is left, so it must not call
// shared_from_this(), which would throw.
StreamerServiceSession::~StreamerServiceSession() { stop(); }

// Takes no lock: the coroutines below call it on the loop, and they all share the one client made
// on first use.
std::shared_ptr<ConnectionService> StreamerServiceSession::client() {
  if (!client_) client_ = ConnectionService::create(loop_, options_.serviceURL, kNoReconnects, http_);
  return client_;
}

ServiceResult<RoomInfo> StreamerServiceSession::connect() {
  std::optional<platform::Task<ServiceResult<RoomInfo>>> task;
  {
    // The stopped_ check and the storing of the task share one lock, so a concurrent stop() either
    // prevents the connection or finds its handle and cancels it.
    const std::lock_guard lock(mutex_);
    if (stopped_) return std::unexpected(CancellationError{});
    connectTask_ = platform::spawn(loop_, [self = shared_from_this()] { return self->runConnect(); });
    task = connectTask_;
  }
  // Joined after the lock is released, because runConnect() needs the same mutex to store the
  // room; holding it here would deadlock.
  task->join();
  const auto& outcome = task->result();
  // Two layers of failure: a task that ended by exception lands here, where cancellation becomes
  // an error value and anything else is rethrown to the caller. The service's own refusals are
  // ordinary results and are returned below.
  if (!outcome) {
    endQuietlyUnlessCancelled(outcome.error());
    return std::unexpected(CancellationError{});
  }
  return *outcome;
}

asio::awaitable<ServiceResult<RoomInfo>> StreamerServiceSession::runConnect() {
  auto request = client()->connectStreamer(options_.streamerKey, options_.roomKey, options_.streamName,
                                           options_.client);
  auto room = co_await std::move(request);
  // Stored before the task ends, so start() finds the room as soon as connect() has returned
  // success. A failed connection leaves the stored room untouched.
  if (room) setRoom(*room);
  co_return room;
}

void StreamerServiceSession::start(Hooks hooks) {
  const std::lock_guard lock(mutex_);
  // A call after stop(), a second call, or one without a connected room is silently ignored, so
  // there is never a second pair of loops.
  if (stopped_ || started_ || !room_) return;
  started_ = true;
  const auto self = shared_from_this();
  refreshTask_ = platform::spawn(loop_, [self, onToken = std::move(hooks.onRelayPublisherToken)] {
    return self->runRefresh(onToken);
  });
  if (hooks.sampleQuality) {
    qualityTask_ = platform::spawn(loop_, [self, sample = std::move(hooks.sampleQuality)] {
      return self->runQualityReports(sample);
    });
  }
}

// Marks the session stopped and copies the handles under the lock, then cancels and waits without
// it, since a task that is finishing may still need the mutex for room() or setRoom(). Repeated
// calls are harmless.
void StreamerServiceSession::stop() {
  std::vector<platform::Task<void>> tasks;
  std::optional<platform::Task<ServiceResult<RoomInfo>>> connecting;
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    connecting = connectTask_;
    for (const auto& task : {refreshTask_, qualityTask_}) {
      if (task) tasks.push_back(*task);
    }
  }
  if (connecting) connecting->cancel();
  for (const auto& task : tasks) task.cancel();
  // On the loop's own thread, waiting would block the very loop the cancelled tasks need to
  // finish, so here they are cancelled but may still be unwinding when this returns.
  if (loop_.isCurrent()) return;
  // Also true when nothing was ever started, because all_of over no tasks holds; no waiter is
  // spawned then.
  const bool allDone = std::ranges::all_of(tasks, [](const auto& task) { return task.isDone(); }) &&
                       (!connecting || connecting->isDone());
  if (allDone) return;
  // A waiter on the loop sees every task to its end; the caller waits for
  // it, within a bound.
  auto ended = std::make_shared<std::promise<void>>();
  auto waited = ended->get_future();
  platform::spawn(loop_, [tasks, connecting, ended]() -> asio::awaitable<void> {
    if (connecting) co_await connecting->joined();
    for (const auto& task : tasks) co_await task.joined();
    ended->set_value();
  });
  if (waited.wait_for(kStopPatience) != std::future_status::ready) {
    sessionLogger()->warn("The service session's requests did not end within {} s of the stop",
                          kStopPatience.count());
  }
}

// Returns a copy, because a refresh may replace the stored room as soon as the lock is released.
std::optional<RoomInfo> StreamerServiceSession::room() const {
  const std::lock_guard lock(mutex_);
  return room_;
}

void StreamerServiceSession::setRoom(RoomInfo room) {
  const std::lock_guard lock(mutex_);
  room_ = std::move(room);
}

asio::awaitable<void> StreamerServiceSession::runRefresh(std::function<void(const std::string&)> onToken) {
  const auto& logger = sessionLogger();
  const auto& clocks = loop_.clocks();
  try {
    auto current = room();
    if (!current) co_return;
    // Without an expiry there is nothing to schedule by, and without the secret and participant
    // there is no session to renew. Only the refresh loop ends; quality reports carry on.
    if (!current->expiresAt || !hasText(current->sessionSecret) || !hasText(current->participantID)) {
      logger->warn("The service's room names no credential expiry or session: nothing is refreshed");
      co_return;
    }
    std::int64_t retries = 0;
    for (;;) {
      // Measured afresh each round, as failed attempts use up the remaining time. After two
      // failures the waits come from retryDelay(1, left) and retryDelay(2, left); a success
      // returns to initialDelay. An empty delay ends the loop for good.
      const double left = secondsUntil(clocks, *current->expiresAt);
      const auto& policy = options_.refreshPolicy;
      const auto wait = retries == 0 ? policy.initialDelay(left) : policy.retryDelay(retries, left);
      if (!wait) {
        logger->error("The service credentials expired before they could be refreshed");
        co_return;
      }
      co_await sleepForRefresh(*wait);
      auto request = client()->refreshStreamerToken(*current);
      auto refreshed = co_await std::move(request);
      if (!refreshed) {
        // Cancellation can arrive as an error value, handled here, or as an exception, handled by
        // the catch below. Either way the loop ends without a warning or another retry.
        if (isCancellation(refreshed.error())) co_return;
        logger->warn("The service credential refresh failed; retrying: {}", describe(refreshed.error()));
        ++retries;
        continue;
      }
      // The client refuses a refresh that repeats or drops a publisher
      // token the session had; one that had none may still get none.
      const bool renewed = hasText(refreshed->relayPublisherToken) &&
                           refreshed->relayPublisherToken != current->relayPublisherToken;
      current = std::move(*refreshed);
      setRoom(*current);
      logger->info("The service credentials were refreshed");
      // Called after the new room is stored and with no lock held, so the hook can call room() and
      // gets the renewed credentials.
      if (renewed && onToken) onToken(*current->relayPublisherToken);
      retries = 0;
    }
  } catch (...) {
    endQuietlyUnlessCancelled(std::current_exception());
  }
}

asio::awaitable<void> StreamerServiceSession::runQualityReports(
    std::function<std::optional<StreamerQualityWindow>()> sample) {
  const auto& logger = sessionLogger();
  const auto& clocks = loop_.clocks();
  try {
    for (;;) {
      const auto now = clocks.wallNow();
      // The due time must lie after now, as it does on the default grid; otherwise the sleep gives
      // no pause and the loop spins through its continue branches.
      const auto due = options_.nextQualitySample(now);
      co_await platform::sleepFor(loop_, std::chrono::duration_cast<platform::Duration>(due - now));
      // Sampled before the room is looked at, so the sampler's baseline moves on each round
      // whether or not a report follows.
      auto window = sample();
      const auto current = room();
      if (!window || !current) continue;
      auto report = client()->reportSessionQuality(std::move(*window), *current);
      auto health = co_await std::move(report);
      if (!health) {
        if (isCancellation(health.error())) co_return;
        // The failed window is not sent again; the next round reports a new one covering only its
        // own time.
        logger->warn("The session-quality report failed: {}", describe(health.error()));
        continue;
      }
      logger->info("Viewers: streamer {}, {} reporting, {} struggling, worst {}", health->streamerStage,
                   health->viewersReporting, health->viewersStruggling, health->worstStage);
    }
  } catch (...) {
    endQuietlyUnlessCancelled(std::current_exception());
  }
}

// Waits until either the wall clock or the continuous clock has advanced by the delay. Expiry is a
// wall-clock instant, so a clock set forward must end the wait early, while one set back must not
// prolong it past the delay.
asio::awaitable<void> StreamerServiceSession::sleepForRefresh(double seconds) {
  const auto& clocks = loop_.clocks();
  const auto span = platform::durationFromSeconds(std::clamp(seconds, 0.0, kLongestWaitSeconds));
  const auto wallDeadline = clocks.wallNow() + std::chrono::duration_cast<platform::WallClock::duration>(span);
  const auto continuousDeadline = clocks.continuousNow() + span;
  for (;;) {
    const auto wallNow = clocks.wallNow();
    const auto continuousNow = clocks.continuousNow();
    if (wallNow >= wallDeadline || continuousNow >= continuousDeadline) co_return;
    // With steady clocks a 100 s delay is slept as 30, 30, 30 and 10 s. If the wall clock jumps an
    // hour ahead during the second nap, the check after that nap ends the wait.
    const auto nap = std::min({std::chrono::duration_cast<platform::Duration>(wallDeadline - wallNow),
                               continuousDeadline - continuousNow,
                               platform::durationFromSeconds(kWallRecheckSeconds)});
    co_await platform::sleepFor(loop_, nap);
  }
}

}  // namespace qel::services
