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
#include "services/streamer/sending_road.hpp"
#include "services/streamer/streamer_service_tasks.hpp"
#include "transport/description/stream_metadata.hpp"

namespace qel::publish {

class SourceSession final : public ProgrammeRoad {
 public:
  // Errors: the source could not be opened, the relay refused or could not
  // be reached, the session could not start (status 1).
  static std::expected<std::unique_ptr<SourceSession>, ProgrammeSessionError> start(
      PublishOptions options, std::shared_ptr<platform::room::Room> room = nullptr, ProgrammeSessionEvents events = {});
  // Stops.
  ~SourceSession() override;
  SourceSession(const SourceSession&) = delete;
  SourceSession& operator=(const SourceSession&) = delete;

  void stop() override;
  // Waits until the options' duration has passed since the start, the road
  // ended, stop() or `limit`; true when the duration has passed.
  bool waitUntilSent(std::chrono::steady_clock::duration limit) override;

  std::uint64_t framesEncoded() const override { return road_->framesEncoded(); }
  std::uint64_t framesSent() const override { return road_->framesSent(); }
  std::uint64_t keyframesSent() const override { return road_->keyframesSent(); }
  std::uint64_t keyframeRequests() const override { return road_->keyframeRequests(); }
  std::optional<std::uint64_t> lastKeyframeRequestFrame() const override { return road_->lastKeyframeRequestFrame(); }
  std::uint64_t audioPacketsSent() const override { return road_->audioPacketsSent(); }
  std::uint64_t bytesSent() const override { return road_->bytesSent(); }
  void requestKeyframe() override { road_->requestKeyframe(); }
  std::optional<transport::StreamMetadata> description() const override { return road_->description(); }
  std::optional<services::streamer::SendingRoadEnd> end() const override { return road_->end(); }
  services::streamer::StreamerServiceFeeds serviceFeeds() const override {
    return services::streamer::serviceFeedsOf(*road_);
  }

 private:
  SourceSession(PublishOptions options, ProgrammeSessionEvents events);

  const PublishOptions options_;
  const ProgrammeSessionEvents events_;
  platform::SerialQueue main_{"com.qel.publish.main", "publish-main"};
  ProgrammeRoom room_{main_};
  std::unique_ptr<services::streamer::SendingRoad> road_;
  std::chrono::steady_clock::time_point started_;
  // stop() or the road's end: waitUntilSent returns.
  std::mutex stopLock_;
  std::condition_variable stopChanged_;
  bool stopping_ = false;  // stopLock_
  bool stopped_ = false;
};

}  // namespace qel::publish
