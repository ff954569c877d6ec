// A source of the sending side's (--source, not the programme) on a
// sending road, in the caller's room or a loopback room of its own
// (programme_room.hpp): the source opens first, then the road connects
// the relay and runs the session until the duration, stop(), or the
// source's end (a file played once) or loss.
//
//   auto session = SourceSession::start(options, room, events);
//   if (!session) { ... session.error().message ... }   // "cannot open file /x.mp4: ..."
//   while (!(*session)->waitUntilSent(100ms) && !(*session)->end()) ...
//   (*session)->stop();
//
// Thread note: start and stop on one thread; the accessors from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/room/room.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "programme_road.hpp"
#include "programme_room.hpp"
#include "publish_options.hpp"
#include "road_session.hpp"
#include "services/streamer/sending_road.hpp"
#include "services/streamer/streamer_service_tasks.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::publish {

class SourceSession final : public RoadSession {
 public:
  // Errors: the source could not be opened, the relay refused or could not
  // be reached, the session could not start (status 1).
  static std::expected<std::unique_ptr<SourceSession>, ProgrammeSessionError> start(
      PublishOptions options, std::shared_ptr<platform::room::Room> room = nullptr, ProgrammeSessionEvents events = {});
  // Stops.
  ~SourceSession() override;
  SourceSession(const SourceSession&) = delete;
  SourceSession& operator=(const SourceSession&) = delete;

  // Waits until the options' duration has passed since the start, the road
  // ended, stop() or `limit`; true when the duration has passed.
  bool waitUntilSent(std::chrono::steady_clock::duration limit) override;

 private:
  SourceSession(PublishOptions options, ProgrammeSessionEvents events);

  const PublishOptions options_;
  const ProgrammeSessionEvents events_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace qel::publish
