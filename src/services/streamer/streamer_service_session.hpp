// The sending application's session with the service: the streamer connect
// that admits it to a room, and, while it sends, two tasks: the credential
// refresh ahead of expiry, which hands each new relay publisher token to
// its owner, and the session-quality report on the sampler's grid (…:05,
// …:15, …), which sends the window its owner samples and logs the viewers'
// health the service answers with.
//
//   auto session = StreamerServiceSession::create(queue, http, {.serviceURL = url, .streamerKey = key,
//                                                              .roomKey = "demo"});
//   auto room = session->connect();   // blocks; room server, relay, room type, media policy
//   if (!room) { ... describe(room.error()) ... }
//   session->start({.onRelayPublisherToken = [transport](const std::string& token) { ... },
//                   .sampleQuality = [&sampler, ...] { return sampler.sample(config, rate, viewers, version); }});
//   ...
//   session->stop();
//
// Refresh timing: RelayTokenRefreshPolicy with the viewer's numbers (the
// first refresh 300 s before expiry but not sooner than 30 s, retries after
// 5 s doubling to 60 s, nothing planned within 5 s of expiry), and the
// viewer's wait, which rechecks the wall clock at least every 30 s so a
// suspended machine notices a passed expiry. A sender's credentials are
// what the viewer's are: short-lived and renewed the same way; the relay
// only asks for the publisher token again when the sender reconnects, so a
// failed refresh is retried and logged while the stream goes on, and once
// the credentials expire unrenewed the task ends with an error line.
//
// Secrets: the streamer key, the tokens and the session secret reach no
// log line and no error text (the service client's errors hold none).
//
// Threads: the service client and both tasks live on `loop` (a serial loop,
// the service client's rule); the hooks run there. connect() blocks its
// caller and must not be called on the loop; start() and room() from any
// thread; stop() from any thread (on the loop it cancels without waiting).
// The tasks keep the session alive until stop() ends them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/runtime/clocks.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/task.hpp"
#include "services/connection_service.hpp"
#include "services/http_transport.hpp"
#include "services/relay_token_refresh_policy.hpp"
#include "services/room_info.hpp"
#include "services/service_error.hpp"
#include "services/streamer_quality.hpp"

namespace qel::services {

class StreamerServiceSession : public std::enable_shared_from_this<StreamerServiceSession> {
 public:
  struct Options {
    std::string serviceURL;  // the service's base URL, e.g. "https://127.0.0.1:8443"
    std::string streamerKey;
    std::string roomKey;
    std::optional<std::string> streamName;  // sent when not empty
    std::optional<std::string> client;      // client identification, sent when not empty
    RelayTokenRefreshPolicy refreshPolicy = RelayTokenRefreshPolicy::make(300, 30, 5, 60, 5);
    // When the next window is due after a wall-clock instant.
    std::function<platform::WallClock::time_point(platform::WallClock::time_point)> nextQualitySample;
  };

  // Run on the loop.
  struct Hooks {
    // The relay publisher token of each successful refresh (the sender's
    // transport takes it for its next relay connect).
    std::function<void(const std::string& token)> onRelayPublisherToken;
    // One window of the session's quality, or none (no window this time,
    // e.g. across a frame-rate change). Absent: no reports.
    std::function<std::optional<StreamerQualityWindow>()> sampleQuality;
  };

  // How long stop() waits for the tasks to end.
  static constexpr std::chrono::seconds kStopPatience{5};

  // `nextQualitySample` left empty: StreamerQualitySampler::nextSampleDate.
  static std::shared_ptr<StreamerServiceSession> create(platform::RunLoop& loop, std::shared_ptr<HttpTransport> http,
                                                        Options options);
  // Stops.
  ~StreamerServiceSession();
  StreamerServiceSession(const StreamerServiceSession&) = delete;
  StreamerServiceSession& operator=(const StreamerServiceSession&) = delete;

  // The streamer connect: the room's description, or the service client's
  // error (CancellationError once stopped, also for a connect in flight).
  ServiceResult<RoomInfo> connect();
  // Starts the refresh and (with sampleQuality) the report, once connected;
  // nothing after stop() or before a successful connect. Once.
  void start(Hooks hooks);
  // Cancels whatever is in flight and waits (at most kStopPatience, not on
  // the loop) until the tasks have ended; no hook runs after it returns.
  // Idempotent.
  void stop();

  // The room as last connected or refreshed.
  std::optional<RoomInfo> room() const;

 private:
  StreamerServiceSession(platform::RunLoop& loop, std::shared_ptr<HttpTransport> http, Options options);

  std::shared_ptr<ConnectionService> client();
  asio::awaitable<ServiceResult<RoomInfo>> runConnect();
  asio::awaitable<void> runRefresh(std::function<void(const std::string&)> onToken);
  asio::awaitable<void> runQualityReports(std::function<std::optional<StreamerQualityWindow>()> sample);
  // Sleeps `seconds`, ending at that span on the wall clock or on the
  // continuous clock, whichever passes first.
  asio::awaitable<void> sleepForRefresh(double seconds);
  void setRoom(RoomInfo room);

  platform::RunLoop& loop_;
  const std::shared_ptr<HttpTransport> http_;
  const Options options_;
  std::shared_ptr<ConnectionService> client_;  // the loop only; made there on first use

  mutable std::mutex mutex_;  // a leaf: nothing is called under it
  std::optional<RoomInfo> room_;                                // guarded by mutex_
  bool started_ = false;                                        // guarded by mutex_
  bool stopped_ = false;                                        // guarded by mutex_
  std::optional<platform::Task<ServiceResult<RoomInfo>>> connectTask_;  // guarded by mutex_
  std::optional<platform::Task<void>> refreshTask_;             // guarded by mutex_
  std::optional<platform::Task<void>> qualityTask_;             // guarded by mutex_
};

}  // namespace qel::services
