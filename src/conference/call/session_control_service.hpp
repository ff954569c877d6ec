// Keyframe and mute requests between the participants of a room, on
// "editorial/control".
//
// A viewer asks the streamer (the first remote participant, by sorted
// identity, whose trusted "qel.role" reads "streamer") for a fresh keyframe;
// a moderator asks one participant to mute. Received requests are admitted
// by the shared EditorialInboundAdmission before anything is decoded, then
// decoded against the room's report of the sender and the local identity,
// limited to one per 0.5 s per sender and kind, and handed to
// onKeyframeRequest or onMuteRequest. The only visible state is lastError:
// the last failure to send.
//
// Ownership: made through create() and held by a std::shared_ptr, because it
// registers itself as a delegate of the room (held weakly there); its tasks
// hold it and the room weakly.
//
// Threads: everything on the main loop, except roomDidReceiveData, which
// comes on the room's strand and only admits the packet there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "conference/editorial/editorial_inbound_admission.hpp"
#include "conference/editorial/editorial_json.hpp"
#include "conference/editorial/editorial_rate_gate.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/published.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subject.hpp"

namespace qel::conference {

// {"version": 1, "type": type}; none when it cannot be written in 15360
// bytes.
std::optional<EditorialPacket> encodeSessionControlEvent(std::string_view type);

class SessionControlService final : public platform::room::RoomDelegate,
                                    public std::enable_shared_from_this<SessionControlService> {
 public:
  static constexpr double kReceiveInterval = 0.5;  // seconds between accepted requests per key
  static constexpr std::string_view kFailurePrefix = "Session control failed: ";

  // `main` outlives the service; `admission` is the player's one admission.
  static std::shared_ptr<SessionControlService> create(platform::RunLoop& main,
                                                       std::shared_ptr<EditorialInboundAdmission> admission);

  SessionControlService(const SessionControlService&) = delete;
  SessionControlService& operator=(const SessionControlService&) = delete;

  // The last failure to send; cleared as soon as a request is handed to the
  // room, and at attach and detach.
  platform::Published<std::optional<std::string>> lastError{std::nullopt};
  platform::Subject<void>& objectWillChange() { return objectWillChange_; }

  // Called on the main loop for each accepted request. A mute request passes
  // the moderator's identity (what the owner checks the role by again) and
  // display name. Set and cleared by the owner; detach leaves them.
  std::function<void(const std::string& moderatorIdentity, const std::string& moderatorName)> onMuteRequest;
  std::function<void()> onKeyframeRequest;

  // Leaves any earlier room, clears lastError and the rate gate, and joins
  // the delegates of `room` (held weakly).
  void attach(const std::shared_ptr<platform::room::Room>& room);
  // Leaves the room; clears lastError and the rate gate.
  void detach();

  // To the streamer, when there is one; otherwise nothing.
  void requestKeyframe();
  // Only when the local participant is a moderator; any identity may be
  // asked, present or not. Otherwise nothing, and lastError stays.
  void requestMute(const std::string& targetIdentity);

  std::shared_ptr<platform::room::Room> room() const { return room_.lock(); }

  void roomDidReceiveData(platform::room::Room& room, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override;

 private:
  struct Received;

  SessionControlService(platform::RunLoop& main, std::shared_ptr<EditorialInboundAdmission> admission);

  void publishControl(EditorialPacket payload, std::string topic, std::string destinationIdentity);
  void publicationFailed(const std::weak_ptr<platform::room::Room>& startedFor, const std::string& description);
  void handleReceived(Received received);

  platform::RunLoop& main_;
  const std::shared_ptr<EditorialInboundAdmission> inboundAdmission_;
  platform::Subject<void> objectWillChange_;
  platform::Subscription willChange_;
  std::weak_ptr<platform::room::Room> room_;
  EditorialRateGate receiveRateGate_;
};

}  // namespace qel::conference
