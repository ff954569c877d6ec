/*
 * Sends one opened source over a relay connection and lets a caller wait for it to finish.
 * Starting opens the source, joins the room, opens the road and only then hands the source over; a
 * failure on the way returns its error and destroys the half-built session. The road's end
 * callback and the wait share a lock and a condition variable, so a road that ends wakes the
 * waiter early.
 */
#include "source_session.hpp"

#include <algorithm>
#include <utility>

#include "publish_adaptive_bitrate.hpp"
#include "publish_source.hpp"

namespace qel::publish {

SourceSession::SourceSession(PublishOptions options, ProgrammeSessionEvents events)
    : options_(std::move(options)), events_(std::move(events)) {}

SourceSession::~SourceSession() { stop(); }

std::expected<std::unique_ptr<SourceSession>, ProgrammeSessionError> SourceSession::start(
    PublishOptions options, std::shared_ptr<platform::room::Room> room, ProgrammeSessionEvents events) {
  // The parameter is moved from here; the rest of the function reads the session's own copy
  // through `o`.
  std::unique_ptr<SourceSession> session(new SourceSession(std::move(options), std::move(events)));
  const PublishOptions& o = session->options_;
  // The source first: one that cannot be opened needs no relay.
  auto source = openPublishSource(o, session->main_);
  if (!source) return std::unexpected(ProgrammeSessionError{1, source.error()});
  if (auto joined = session->room_.join(o, std::move(room)); !joined) return std::unexpected(joined.error());
  services::streamer::SendingRoadOptions roadOptions;
  roadOptions.link = session->room_.linkOptions(o);
  roadOptions.adaptiveBitrate = adaptiveBitrateFor(o, true);
  services::streamer::SendingRoadEvents roadEvents;
  roadEvents.onEvent = session->events_.onEvent;
  roadEvents.onStatistics = session->events_.onStatistics;
  // The raw pointer stays valid when the unique_ptr is handed to the caller, because the session
  // object itself does not move.
  roadEvents.onPicture = [raw = session.get()](std::uint64_t encoded, std::uint64_t sent) {
    if (raw->events_.onSecond) raw->events_.onSecond(encoded, sent);
  };
  roadEvents.onEnded = [raw = session.get()](const services::streamer::SendingRoadEnd&) {
    // Under the lock: a wait between its test and its sleep is not missed.
    const std::lock_guard lock(raw->stopLock_);
    raw->stopChanged_.notify_all();
  };
  auto road = services::streamer::SendingRoad::open(session->main_, std::move(roadOptions), session->room_.room(),
                                                    std::move(roadEvents));
  if (!road) return std::unexpected(road.error());
  session->road_ = std::move(*road);
  // Taken once the road is open, so the time spent connecting does not count towards the duration.
  session->started_ = std::chrono::steady_clock::now();
  services::streamer::SendingRoadStream stream;
  stream.name = o.name;
  if (auto started = session->road_->start(std::move(*source), std::move(stream)); !started)
    return std::unexpected(started.error());
  return session;
}

bool SourceSession::waitUntilSent(std::chrono::steady_clock::duration limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::optional<std::chrono::steady_clock::time_point> through;
  if (options_.durationSeconds) {
    through = started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(*options_.durationSeconds));
    // With a duration of 10 s and a limit of 100 ms, a call made at 9.95 s waits until 10 s at the
    // latest and not 10.05 s.
    until = std::min(until, *through);
  }
  std::unique_lock lock(stopLock_);
  stopChanged_.wait_until(lock, until, [this] { return stopping_ || road_->end().has_value(); });
  // Judged by the clock alone: a stop or an end before the duration has passed gives false, and so
  // does a session without a duration, so callers also test end().
  return through && std::chrono::steady_clock::now() >= *through;
}


}  // namespace qel::publish
