// The list of people in the room as the player shows them: the local row
// first, then one row per remote participant in join order, each with its
// name, speaking, camera, microphone, screen-share and connection state;
// the loudest speaking remote row; and the guest names participants
// announce for themselves on "editorial/guest-name".
//
// The tracker follows the room as one of its delegates: joins, leaves,
// tracks, mutes, names and quality rebuild the rows; the room's speaker
// list marks single rows, a row that stops speaking only after
// kSpeakingDebounce, so short pauses do not flicker. A received guest name
// replaces the room's name of that participant, masked by the
// ObjectionableContentFilter.
//
// Ownership: made through create() and held by a std::shared_ptr (the room
// holds its delegates weakly). The connect, disconnect and guest-name tasks
// keep the tracker alive until they have run; the others hold it weakly.
//
// Threads: everything on the main loop; the room's callbacks come on its
// strand and do only the cheap checks there.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "conference/call/tracked_participant.hpp"
#include "platform/room/room.hpp"
#include "platform/runtime/published.hpp"
#include "platform/runtime/run_loop.hpp"
#include "platform/runtime/subject.hpp"

namespace qel::conference {

inline constexpr std::string_view kGuestNameTopic = "editorial/guest-name";

class ParticipantTracker final : public platform::room::RoomDelegate,
                                 public std::enable_shared_from_this<ParticipantTracker> {
 public:
  static constexpr double kSpeakingDebounce = 0.3;  // seconds a row stays speaking after the room stops listing it
  static constexpr std::size_t kMaximumGuestNameBytes = 256;
  static constexpr std::size_t kMaximumGuestNameCharacters = 64;

  // `main` outlives the tracker.
  static std::shared_ptr<ParticipantTracker> create(platform::RunLoop& main);

  ParticipantTracker(const ParticipantTracker&) = delete;
  ParticipantTracker& operator=(const ParticipantTracker&) = delete;

  platform::Published<std::vector<TrackedParticipant>> participants{{}};
  // The loudest speaking remote row; the local row never is.
  platform::Published<std::optional<TrackedParticipant>> dominantSpeaker{std::nullopt};
  // The local row as of the last refresh.
  platform::Published<std::optional<TrackedParticipant>> localParticipant{std::nullopt};

  // Sent before any of the three published values changes.
  platform::Subject<void>& objectWillChange() { return objectWillChange_; }

  // Keeps `room` weakly (replacing any earlier one without leaving it),
  // joins its delegates and refreshes.
  void attach(const std::shared_ptr<platform::room::Room>& room);
  // Leaves the room, forgets the guest names, stops the pending speaking
  // timers and publishes empty lists.
  void detach();
  // Rebuilds the rows from the attached room; nothing without one.
  void refresh();
  // Marks one row (by id) speaking or silent; nothing for an unknown id.
  void setSpeaking(const std::string& rowId, bool speaking);

  // Shows `name` for the local row and announces it to the room; the room
  // name changes too when the participant may change it. Never fails.
  asio::awaitable<void> setLocalGuestName(std::string name);
  // Sends the local guest name to `identities` (the whole room when empty);
  // nothing when `room` is not the attached room or no name is set.
  asio::awaitable<void> announceGuestName(std::shared_ptr<platform::room::Room> room,
                                          std::vector<std::string> identities);

  const std::optional<std::string>& localGuestName() const { return localGuestName_; }
  const std::map<std::string, std::string>& guestNames() const { return guestNames_; }
  std::shared_ptr<platform::room::Room> room() const { return room_.lock(); }

  // Room callbacks (on the room's strand).
  void participantDidConnect(platform::room::Room& room,
                             const std::shared_ptr<platform::room::RemoteParticipant>& participant) override;
  void participantDidDisconnect(platform::room::Room& room,
                                const std::shared_ptr<platform::room::RemoteParticipant>& participant) override;
  void roomDidReceiveData(platform::room::Room& room, const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                          std::span<const std::uint8_t> payload, const std::string& topic) override;
  void roomDidUpdateActiveSpeakers(platform::room::Room& room,
                                   const std::vector<std::shared_ptr<platform::room::Participant>>& speakers) override;
  void participantDidUpdateTrackMuted(platform::room::Room& room,
                                      const std::shared_ptr<platform::room::Participant>& participant,
                                      const std::shared_ptr<platform::room::TrackPublication>& publication,
                                      bool muted) override;
  void localParticipantDidPublishTrack(
      platform::room::Room& room, const std::shared_ptr<platform::room::LocalTrackPublication>& publication) override;
  void localParticipantDidUnpublishTrack(
      platform::room::Room& room, const std::shared_ptr<platform::room::LocalTrackPublication>& publication) override;
  void participantDidPublishTrack(platform::room::Room& room,
                                  const std::shared_ptr<platform::room::RemoteParticipant>& participant,
                                  const std::shared_ptr<platform::room::RemoteTrackPublication>& publication) override;
  void participantDidUnpublishTrack(
      platform::room::Room& room, const std::shared_ptr<platform::room::RemoteParticipant>& participant,
      const std::shared_ptr<platform::room::RemoteTrackPublication>& publication) override;
  void participantDidSubscribeTrack(
      platform::room::Room& room, const std::shared_ptr<platform::room::RemoteParticipant>& participant,
      const std::shared_ptr<platform::room::RemoteTrackPublication>& publication) override;
  void participantDidUnsubscribeTrack(
      platform::room::Room& room, const std::shared_ptr<platform::room::RemoteParticipant>& participant,
      const std::shared_ptr<platform::room::RemoteTrackPublication>& publication) override;
  void participantDidUpdateConnectionQuality(platform::room::Room& room,
                                             const std::shared_ptr<platform::room::Participant>& participant,
                                             platform::room::ConnectionQuality quality) override;
  void participantDidUpdateName(platform::room::Room& room,
                                const std::shared_ptr<platform::room::Participant>& participant,
                                const std::optional<std::string>& name) override;

 private:
  explicit ParticipantTracker(platform::RunLoop& main);

  bool isAttached(const platform::room::Room& room) const;
  void scheduleRefresh();
  void updateSpeaking(const std::vector<std::string>& speakingIdentities);
  void receiveGuestName(const std::shared_ptr<platform::room::Room>& room,
                        const std::shared_ptr<platform::room::RemoteParticipant>& sender, const std::string& identity,
                        const std::string& name);
  void publishDominantSpeaker(const std::vector<TrackedParticipant>& rows);

  platform::RunLoop& main_;
  platform::Subject<void> objectWillChange_;
  std::vector<platform::Subscription> willChange_;
  std::optional<std::string> localGuestName_;
  std::map<std::string, std::string> guestNames_;
  std::weak_ptr<platform::room::Room> room_;
  std::unordered_map<std::string, platform::TimerHandle> speakingTimers_;
};

}  // namespace qel::conference
