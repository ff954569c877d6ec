// Who the streamer of a colour session is, and the room delegate that tells
// its owner whenever the answer may have changed.
//
// A streamer candidate is a remote participant whose "qel.role" attribute is
// "streamer" in any letter case, set by the service: a participant allowed to
// edit its own attributes could claim the role and feed the viewer its own
// direct path, so it is never a candidate. Its identity and session id must
// both be non-empty.
//
// StreamerBinder holds its owner weakly (the room holds the binder as a
// delegate until the owner removes it). Each participant connection,
// disconnection, attribute or permission update and room reconnection, on whichever
// thread the room reports it, posts one task to the owner's main loop that
// holds the binder weakly and the room strongly, and asks the owner to bind
// the streamer of that room.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/room/room.hpp"
#include "platform/room/room_delegate.hpp"
#include "platform/runtime/run_loop.hpp"

namespace qel::transport {

inline constexpr const char* kStreamerRoleAttribute = "qel.role";

struct StreamerCandidate {
  std::string identity;
  std::string sid;
  friend bool operator==(const StreamerCandidate&, const StreamerCandidate&) = default;
};

// Whether the service gave this participant the streamer role.
bool carriesStreamerRole(const platform::room::Participant& participant);

// The room's streamer candidates, sorted by identity (only the identity is
// compared).
std::vector<StreamerCandidate> streamerCandidates(const platform::room::Room& room);

// What a StreamerBinder reports to: the colour stream receiver (an interface,
// so that the binding can be tried without the receiver).
class StreamerBindingOwner {
 public:
  virtual ~StreamerBindingOwner() = default;
  // On the main loop.
  virtual void bindStreamer(const std::shared_ptr<platform::room::Room>& room) = 0;
};

class StreamerBinder final : public platform::room::RoomDelegate, public std::enable_shared_from_this<StreamerBinder> {
 public:
  StreamerBinder(std::weak_ptr<StreamerBindingOwner> owner, platform::RunLoop& mainLoop)
      : owner_(std::move(owner)), mainLoop_(mainLoop) {}

  void participantDidConnect(platform::room::Room& room,
                             const std::shared_ptr<platform::room::RemoteParticipant>& participant) override;
  void participantDidDisconnect(platform::room::Room& room,
                                const std::shared_ptr<platform::room::RemoteParticipant>& participant) override;
  void participantDidUpdateAttributes(platform::room::Room& room,
                                      const std::shared_ptr<platform::room::Participant>& participant,
                                      const platform::room::ParticipantAttributes& attributes) override;
  // Whether the service lets a participant edit its attributes decides
  // whether its role counts.
  void participantDidUpdatePermissions(platform::room::Room& room,
                                       const std::shared_ptr<platform::room::Participant>& participant) override;
  void roomDidReconnect(platform::room::Room& room) override;

 private:
  void rebindOnMainLoop(platform::room::Room& room);

  std::weak_ptr<StreamerBindingOwner> owner_;
  platform::RunLoop& mainLoop_;
};

}  // namespace qel::transport
