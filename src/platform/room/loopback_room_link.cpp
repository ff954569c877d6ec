/*
 * Connects a client to the in-process room rules by direct calls, with no transport between. A
 * connection joins the service under a token, keeps the client id it gets back and passes that id
 * with its later calls, while events return through a port that forwards them to the sink.
 * Publishes and track switches pass through fault queues first, so that injected failures and
 * delays apply to them; the other calls complete before they return. Video is pulled rather than
 * pushed: a repeating timer on the strand asks the service for each picture. Leaving closes the
 * port, fails queued work and cancels the timers, and connecting again begins with the same
 * teardown.
 */
#include "platform/room/loopback_room_link.hpp"

#include <deque>
#include <map>
#include <mutex>

#include "platform/room/loopback_faulted_operations.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::platform::room {

namespace {

// Events from the service go straight to the room's sink (which only queues
// them on the room's strand) until the connection closes the port.
class Port final : public LoopbackClientPort {
 public:
  explicit Port(RoomEventSink sink) : sink_(std::move(sink)) {}

  // Runs with the rules' lock held, so the sink must not call back into the service.
  void deliver(RoomEvent event) override {
    const std::lock_guard lock(mutex_);
    if (sink_) sink_(std::move(event));
  }

  // Shares the mutex with deliver(), so it waits for a delivery in progress, and once it returns
  // no further event reaches the sink. Closing twice is harmless.
  void close() {
    const std::lock_guard lock(mutex_);
    sink_ = nullptr;
  }

 private:
  OrderedMutex mutex_{850, "loopback room port"};
  RoomEventSink sink_;  // guarded by mutex_
};

class LoopbackConnection final : public RoomConnection {
 public:
  // Both lambdas read clientId_ when they run, not here, so after a reconnect they take the faults
  // held for the current client.
  LoopbackConnection(std::shared_ptr<LoopbackRoom> service, RunLoop& strand)
      : service_(std::move(service)),
        strand_(strand),
        publishes_(strand, [this] { return service_->takePublishFault(clientId_); }),
        switches_(strand, [this] { return service_->takeSwitchFault(clientId_); }) {}

  ~LoopbackConnection() override { leave(RoomError(RoomErrorCode::cancelled, "the room went away")); }

  // Must come before connect(), which gives the port its own copy of the sink. A sink set later
  // would receive pictures but not the service's events.
  void setEventSink(RoomEventSink sink) override { sink_ = std::move(sink); }

  void connect(const std::string&, const std::string& token, const ConnectOptions& options,
               RoomCompletion<RoomSnapshot> done) override {
    leave(RoomError(RoomErrorCode::notConnected, "the room reconnected"));
    // The port exists before the join so that the service can deliver events from the moment the
    // client is a member.
    port_ = std::make_shared<Port>(sink_);
    auto joined = service_->join(token, options, port_, strand_.clocks().wallNow());
    if (!joined) {
      port_->close();
      done(std::unexpected(joined.error()));
      return;
    }
    // Set before done runs, so that a completion which calls straight back into the connection
    // already acts as the joined client. After a failed join the id stays 0, as leave() left it.
    clientId_ = joined->clientId;
    done(std::move(joined->room));
  }

  void disconnect(RoomCompletion<void> done) override {
    leave(RoomError(RoomErrorCode::notConnected, "the room disconnected"));
    done({});
  }

  void publishData(OutgoingData data, RoomCompletion<void> done) override {
    publishes_.push([this, data = std::move(data), done = std::move(done)](const auto& failure) mutable {
      if (failure) {
        done(std::unexpected(*failure));
      } else {
        done(service_->publishData(clientId_, data));
      }
    });
  }

  void setTrackEnabled(TrackSource source, bool enabled, RoomCompletion<std::optional<TrackInfo>> done) override {
    switches_.push([this, source, enabled, done = std::move(done)](const auto& failure) mutable {
      if (failure) {
        done(std::unexpected(*failure));
      } else {
        auto result = service_->setTrackEnabled(clientId_, source, enabled);
        // The result must be a success, hold a track and be video before a preview starts; a
        // success without a track starts nothing.
        if (result && *result && result->value().kind == TrackKind::video) startOwnPictures(result->value().sid);
        done(std::move(result));
      }
    });
  }

  void updateLocalParticipant(std::optional<std::string> name, std::optional<ParticipantAttributes> attributes,
                              RoomCompletion<void> done) override {
    done(service_->updateParticipant(clientId_, std::move(name), std::move(attributes)));
  }

  void setSubscribed(const std::string& trackSid, bool subscribed, RoomCompletion<void> done) override {
    // An unsubscribe leaves the picture timer alone; its next tick gets an error from the service
    // and ends the loop.
    auto result = service_->setSubscribed(clientId_, trackSid, subscribed);
    if (result && subscribed) startPictures(trackSid);
    done(std::move(result));
  }

  void setVolume(const std::string& trackSid, double volume) override {
    service_->setVolume(clientId_, trackSid, volume);
  }

  std::size_t maximumDataPayloadBytes() const override { return service_->maximumDataPayloadBytes(); }

 private:
  // The port closes first, so nothing the service sends because of this departure reaches the
  // sink. An id of 0 means not joined, which makes a repeated call harmless. The id is cleared
  // before the queues are failed, so completions run from there no longer see the old client.
  void leave(const RoomError& pendingError) {
    if (port_) port_->close();
    port_.reset();
    if (clientId_ != 0) service_->leave(clientId_);
    clientId_ = 0;
    publishes_.failAll(pendingError);
    switches_.failAll(pendingError);
    for (auto& [sid, timer] : pictures_) timer.cancel();
    pictures_.clear();
    for (auto& [sid, timer] : ownPictures_) timer.cancel();
    ownPictures_.clear();
  }

  // Pictures of a subscribed video track, one per frame interval, until the
  // service says the subscription is over.
  void startPictures(const std::string& trackSid) {
    // Keeps one timer per track. Unsubscribing and subscribing again within one interval finds the
    // old entry, and that loop goes on with its frame count instead of starting a second one.
    if (pictures_.contains(trackSid)) return;
    schedulePicture(trackSid, clientId_, 0);
  }

  void schedulePicture(const std::string& trackSid, std::uint64_t client, std::uint64_t frameIndex) {
    // Each tick schedules the next, so the first picture comes one interval after subscribing: at
    // the default 66 ms, frame 0 is due at about 66 ms and frame 1 at about 132 ms.
    pictures_[trackSid] = strand_.after(service_->videoFrameInterval(),
                                        [this, alive = std::weak_ptr<int>(lifetime_), trackSid, client, frameIndex] {
                                          // Stops a callback that outlives the connection or
                                          // belongs to an earlier join. It returns without
                                          // erasing, because the entry under this sid may by then
                                          // belong to the new session.
                                          if (alive.expired() || client != clientId_) return;
                                          auto frame = service_->videoFrame(client, trackSid, frameIndex);
                                          if (!frame) {
                                            // Removing the entry lets a later subscribe start
                                            // again from frame 0.
                                            pictures_.erase(trackSid);
                                            return;
                                          }
                                          // A muted track yields a null picture: nothing is
                                          // delivered, but the timer and frame number go on, so
                                          // pictures resume after unmuting without a restart.
                                          if (*frame && sink_)
                                            sink_(event::VideoFrameReceived{trackSid, std::move(*frame)});
                                          schedulePicture(trackSid, client, frameIndex + 1);
                                        });
  }

  // The preview of a video track this client publishes: the pictures its
  // subscribers get, handed to the client itself, until the track goes.
  void startOwnPictures(const std::string& trackSid) {
    // Switching a track again while its preview runs, for example to mute it, does not add a
    // second timer.
    if (!service_->previewsOwnVideo() || ownPictures_.contains(trackSid)) return;
    scheduleOwnPicture(trackSid, clientId_, 0);
  }

  void scheduleOwnPicture(const std::string& trackSid, std::uint64_t client, std::uint64_t frameIndex) {
    ownPictures_[trackSid] = strand_.after(service_->videoFrameInterval(),
                                           [this, alive = std::weak_ptr<int>(lifetime_), trackSid, client, frameIndex] {
                                             if (alive.expired() || client != clientId_) return;
                                             auto frame = service_->ownVideoFrame(client, trackSid, frameIndex);
                                             if (!frame) {
                                               ownPictures_.erase(trackSid);
                                               return;
                                             }
                                             if (*frame && sink_)
                                               sink_(event::VideoFrameReceived{trackSid, std::move(*frame)});
                                             scheduleOwnPicture(trackSid, client, frameIndex + 1);
                                           });
  }

  const std::shared_ptr<LoopbackRoom> service_;
  RunLoop& strand_;
  RoomEventSink sink_;
  std::shared_ptr<Port> port_;
  std::uint64_t clientId_ = 0;
  FaultedOperations publishes_;
  FaultedOperations switches_;
  std::map<std::string, TimerHandle> pictures_;
  std::map<std::string, TimerHandle> ownPictures_;
  // Holds no data; timer callbacks keep a weak pointer to it to notice that the connection is
  // gone. It must stay the only owner.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>();
};

}  // namespace

std::unique_ptr<RoomConnection> LoopbackRoomLink::makeConnection(RunLoop& strand) {
  // Connections from one link share its service, so their clients can meet in the same rooms.
  return std::make_unique<LoopbackConnection>(service_, strand);
}

}  // namespace qel::platform::room
