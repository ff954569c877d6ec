// A room delegate that writes down what it hears as short lines, for tests
// that check which events a room delivered and in which order.
//
//   auto recorder = std::make_shared<RoomEventRecorder>();
//   room->addDelegate(recorder);
//   ... executor.runUntilIdle();
//   EXPECT_EQ(recorder->take(), (std::vector<std::string>{"state connecting", "state connected", "connected"}));
//
// Data messages are written "data <sender identity or service> <topic> <payload as text>".
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/room/room.hpp"

namespace qel::test_support {

// Each callback runs on the thread the room calls it from and ends by appending one line under the
// lock, so a test may read from another thread. Data messages go to a list of their own: they
// appear in takeData() and neither in take() nor in size(), so checks on the order of events are
// not disturbed by them.
class RoomEventRecorder : public platform::room::RoomDelegate {
 public:
  using Room = platform::room::Room;
  using Participant = platform::room::Participant;
  using RemoteParticipant = platform::room::RemoteParticipant;
  using RemoteTrackPublication = platform::room::RemoteTrackPublication;

  // The lines so far, cleared.
  std::vector<std::string> take() {
    const std::lock_guard lock(mutex_);
    // Moving the lines out and leaving an empty list happen under one lock, so an event that
    // arrives meanwhile falls into this batch or the next, not into both and not into neither.
    return std::exchange(lines_, {});
  }

  // How many lines have come since the last take().
  std::size_t size() {
    const std::lock_guard lock(mutex_);
    // Data messages are not counted, as they are kept in data_.
    return lines_.size();
  }

  // The data messages so far ("<sender> <topic> <payload>"), cleared.
  std::vector<std::string> takeData() {
    const std::lock_guard lock(mutex_);
    return std::exchange(data_, {});
  }

  void roomDidConnect(Room&) override { note("connected"); }
  void roomIsReconnecting(Room&) override { note("reconnecting"); }
  void roomDidReconnect(Room&) override { note("reconnected"); }
  void roomDidDisconnect(Room&, const std::optional<platform::room::RoomError>& error) override {
    // Without an error the line is the bare word; with one, a space and the name of the error code
    // follow.
    note(error ? "disconnected " + std::string(platform::room::roomErrorCodeName(error->code())) : "disconnected");
  }
  void roomDidUpdateConnectionState(Room&, platform::room::ConnectionState state,
                                    platform::room::ConnectionState) override {
    // The line names the new state; the previous one is ignored.
    note("state " + std::string(platform::room::connectionStateName(state)));
  }
  void roomDidUpdateMetadata(Room&, const std::optional<std::string>& metadata) override {
    // "-" stands for absent metadata. An empty string leaves nothing after the space, so a test
    // can tell the two apart.
    note("metadata " + metadata.value_or("-"));
  }
  void roomDidReceiveData(Room&, const std::shared_ptr<RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override {
    // A null sender is written "service", a sender without an identity "?". The payload bytes are
    // copied unchanged: the bytes 0x68 0x69 from "ann" on topic "chat" give "ann chat hi".
    std::string line = (sender ? sender->identity().value_or("?") : std::string("service")) + " " + topic + " " +
                       std::string(payload.begin(), payload.end());
    // The line is built before the lock is taken, so the lock covers just the append.
    const std::lock_guard lock(mutex_);
    data_.push_back(std::move(line));
  }
  void participantDidConnect(Room&, const std::shared_ptr<RemoteParticipant>& p) override { note("joined " + who(*p)); }
  void participantDidDisconnect(Room&, const std::shared_ptr<RemoteParticipant>& p) override {
    note("left " + who(*p));
  }
  void participantDidUpdateName(Room&, const std::shared_ptr<Participant>& p,
                                const std::optional<std::string>& name) override {
    note("name " + who(*p) + " " + name.value_or("-"));
  }
  void participantDidUpdateAttributes(Room&, const std::shared_ptr<Participant>& p,
                                      const platform::room::ParticipantAttributes& changed) override {
    std::string line = "attributes " + who(*p);
    // The pairs follow the iteration order of the changed set, as in "attributes ann a=1 b=2"; a
    // test that changes several keys at once depends on that order.
    for (const auto& [key, value] : changed) line += " " + key + "=" + value;
    note(line);
  }
  void participantDidUpdatePermissions(Room&, const std::shared_ptr<Participant>& p) override {
    note("permissions " + who(*p));
  }
  void localParticipantDidUpdateSid(Room&, const std::shared_ptr<platform::room::LocalParticipant>&) override {
    note("local sid");
  }
  void roomDidUpdateActiveSpeakers(Room&, const std::vector<std::shared_ptr<Participant>>& speakers) override {
    std::string line = "speakers";
    // With nobody speaking the line is the bare word "speakers"; otherwise the names keep the
    // order of the list received.
    for (const auto& p : speakers) line += " " + who(*p);
    note(line);
  }
  void participantDidUpdateConnectionQuality(Room&, const std::shared_ptr<Participant>& p,
                                             platform::room::ConnectionQuality quality) override {
    // The quality is written as the number of its enumerator, so reordering that enum changes the
    // expected lines.
    note("quality " + who(*p) + " " + std::to_string(static_cast<int>(quality)));
  }
  void participantDidPublishTrack(Room&, const std::shared_ptr<RemoteParticipant>& p,
                                  const std::shared_ptr<RemoteTrackPublication>& t) override {
    note("published " + who(*p) + " " + std::string(platform::room::trackSourceName(t->source())));
  }
  void participantDidUnpublishTrack(Room&, const std::shared_ptr<RemoteParticipant>& p,
                                    const std::shared_ptr<RemoteTrackPublication>& t) override {
    note("unpublished " + who(*p) + " " + std::string(platform::room::trackSourceName(t->source())));
  }
  void participantDidSubscribeTrack(Room&, const std::shared_ptr<RemoteParticipant>& p,
                                    const std::shared_ptr<RemoteTrackPublication>& t) override {
    note("subscribed " + who(*p) + " " + std::string(platform::room::trackSourceName(t->source())));
  }
  void participantDidUnsubscribeTrack(Room&, const std::shared_ptr<RemoteParticipant>& p,
                                      const std::shared_ptr<RemoteTrackPublication>& t) override {
    note("unsubscribed " + who(*p) + " " + std::string(platform::room::trackSourceName(t->source())));
  }
  void participantDidUpdateTrackMuted(Room&, const std::shared_ptr<Participant>& p,
                                      const std::shared_ptr<platform::room::TrackPublication>& t, bool muted) override {
    note((muted ? "muted " : "unmuted ") + who(*p) + " " + std::string(platform::room::trackSourceName(t->source())));
  }
  void localParticipantDidPublishTrack(Room&,
                                       const std::shared_ptr<platform::room::LocalTrackPublication>& t) override {
    note("local published " + std::string(platform::room::trackSourceName(t->source())));
  }
  void localParticipantDidUnpublishTrack(Room&,
                                         const std::shared_ptr<platform::room::LocalTrackPublication>& t) override {
    note("local unpublished " + std::string(platform::room::trackSourceName(t->source())));
  }

 private:
  // The local participant is "me" whatever its identity, so expected lines need not know it. It
  // takes a reference: the callbacks dereference their pointer first and so need a non-null
  // participant.
  static std::string who(const Participant& p) { return p.isLocal() ? "me" : p.identity().value_or("?"); }

  void note(std::string line) {
    const std::lock_guard lock(mutex_);
    // Event lines enter the list here alone, so their order is the order in which the callbacks
    // got the lock.
    lines_.push_back(std::move(line));
  }

  // Guards both lists below.
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> data_;
};

}  // namespace qel::test_support
