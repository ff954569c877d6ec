#include "conference/call/participant_tracker.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "conference/editorial/editorial_characters.hpp"
#include "conference/editorial/objectionable_content_filter.hpp"
#include "platform/data/utf8_validation.hpp"
#include "platform/data/uuid.hpp"
#include "platform/room/participant.hpp"
#include "platform/runtime/task.hpp"

namespace qel::conference {

using platform::room::Participant;
using platform::room::Room;
using platform::room::TrackSource;

namespace {

bool publishesUnmuted(const Participant& participant, TrackSource source) {
  const auto publication = participant.trackPublication(source);
  return publication && !publication->isMuted();
}

// The fields every row reads from the room the same way; the caller fills
// in id, identity and name, whose fallbacks differ between the local row and
// the remote ones. A text the room gives counts as present even when empty.
TrackedParticipant trackedRowState(const Participant& participant) {
  TrackedParticipant row;
  row.isSpeaking = participant.isSpeaking();
  row.isCameraEnabled = publishesUnmuted(participant, TrackSource::camera);
  row.isMicrophoneEnabled = publishesUnmuted(participant, TrackSource::microphone);
  row.isScreenSharing = publishesUnmuted(participant, TrackSource::screenShare);
  row.isLocal = participant.isLocal();
  row.audioLevel = participant.audioLevel();
  row.connectionQuality = participantConnectionQualityFrom(participant.connectionQuality());
  return row;
}

TrackedParticipant localRow(const Participant& participant, const std::optional<std::string>& guestName) {
  auto row = trackedRowState(participant);
  const auto identity = participant.identity();
  row.id = identity.value_or(participant.sid().value_or("local"));
  row.identity = identity.value_or("You");
  row.name = guestName ? *guestName : participant.name().value_or("You");
  return row;
}

TrackedParticipant remoteRow(const Participant& participant, const std::map<std::string, std::string>& guestNames) {
  auto row = trackedRowState(participant);
  const auto identity = participant.identity();
  const auto sid = participant.sid();
  row.id = identity ? *identity : sid ? *sid : platform::Uuid::generate().uuidString();
  row.identity = identity.value_or("Unknown");
  const auto guestName = identity ? guestNames.find(*identity) : guestNames.end();
  if (guestName != guestNames.end()) {
    row.name = guestName->second;
  } else {
    row.name = participant.name().value_or(identity.value_or("Unknown"));
  }
  return row;
}

// Among the speaking remote rows the loudest; on equal levels the first.
std::optional<TrackedParticipant> dominantSpeakerOf(const std::vector<TrackedParticipant>& rows) {
  const TrackedParticipant* loudest = nullptr;
  for (const auto& row : rows) {
    if (!row.isSpeaking || row.isLocal) continue;
    if (!loudest || row.audioLevel > loudest->audioLevel) loudest = &row;
  }
  if (!loudest) return std::nullopt;
  return *loudest;
}

// The checks a guest name passes before any work is spent on it: 1 to 256
// bytes of valid UTF-8, at most 64 characters, no control or format
// character (tabs, line breaks, zero-width joiners). Not trimmed.
std::optional<std::string> acceptableGuestName(std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() > ParticipantTracker::kMaximumGuestNameBytes) return std::nullopt;
  std::string text(payload.begin(), payload.end());
  if (!platform::isValidUtf8(text)) return std::nullopt;
  if (characterCount(text) > ParticipantTracker::kMaximumGuestNameCharacters) return std::nullopt;
  if (containsControlOrFormatCharacter(text)) return std::nullopt;
  return text;
}

}  // namespace

std::shared_ptr<ParticipantTracker> ParticipantTracker::create(platform::RunLoop& main) {
  return std::shared_ptr<ParticipantTracker>(new ParticipantTracker(main));
}

ParticipantTracker::ParticipantTracker(platform::RunLoop& main) : main_(main) {
  auto forward = [this] { objectWillChange_.send(); };
  willChange_.push_back(participants.subscribeWillChange(forward));
  willChange_.push_back(dominantSpeaker.subscribeWillChange(forward));
  willChange_.push_back(localParticipant.subscribeWillChange(forward));
}

void ParticipantTracker::attach(const std::shared_ptr<Room>& room) {
  room_ = room;
  if (room) room->addDelegate(weak_from_this());
  refresh();
}

void ParticipantTracker::detach() {
  if (const auto room = room_.lock()) room->removeDelegate(this);
  room_.reset();
  localGuestName_.reset();
  guestNames_.clear();
  for (auto& [id, timer] : speakingTimers_) timer.cancel();
  speakingTimers_.clear();
  participants.set({});
  dominantSpeaker.set(std::nullopt);
  localParticipant.set(std::nullopt);
}

void ParticipantTracker::refresh() {
  const auto room = room_.lock();
  if (!room) return;
  std::vector<TrackedParticipant> rows;
  std::optional<TrackedParticipant> local;
  if (const auto participant = room->localParticipant()) {
    local = localRow(*participant, localGuestName_);
    rows.push_back(*local);
  }
  for (const auto& remote : room->remoteParticipants()) rows.push_back(remoteRow(*remote, guestNames_));
  participants.set(rows);
  localParticipant.set(std::move(local));
  publishDominantSpeaker(rows);
}

void ParticipantTracker::setSpeaking(const std::string& rowId, bool speaking) {
  auto rows = participants.value();
  const auto row = std::ranges::find(rows, rowId, &TrackedParticipant::id);
  if (row == rows.end()) return;
  row->isSpeaking = speaking;
  participants.set(rows);
  publishDominantSpeaker(rows);
}

void ParticipantTracker::publishDominantSpeaker(const std::vector<TrackedParticipant>& rows) {
  dominantSpeaker.set(dominantSpeakerOf(rows));
}

bool ParticipantTracker::isAttached(const Room& room) const {
  const auto attached = room_.lock();
  return attached && attached.get() == &room;
}

void ParticipantTracker::scheduleRefresh() {
  main_.post([weakSelf = weak_from_this()] {
    if (const auto self = weakSelf.lock()) self->refresh();
  });
}

void ParticipantTracker::updateSpeaking(const std::vector<std::string>& speakingIdentities) {
  const std::set<std::string> speaking(speakingIdentities.begin(), speakingIdentities.end());
  const auto debounce =
      std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(kSpeakingDebounce));
  // setSpeaking republishes the list; walk a copy of the rows as they were.
  const auto rows = participants.value();
  for (const auto& row : rows) {
    const bool listed = speaking.contains(row.identity);
    const auto pending = speakingTimers_.find(row.id);
    if (listed) {
      // Listed again before its stopped-speaking timer fired: the pause is
      // over, so the timer must not mark the row silent any more.
      if (pending != speakingTimers_.end()) pending->second.cancel();
      if (!row.isSpeaking) setSpeaking(row.id, true);
    } else if (row.isSpeaking) {
      if (pending != speakingTimers_.end()) pending->second.cancel();
      speakingTimers_[row.id] = main_.after(debounce, [weakSelf = weak_from_this(), id = row.id] {
        if (const auto self = weakSelf.lock()) self->setSpeaking(id, false);
      });
    }
  }
}

asio::awaitable<void> ParticipantTracker::setLocalGuestName(std::string name) {
  const auto self = shared_from_this();
  const auto room = room_.lock();
  if (!room) co_return;
  localGuestName_ = name;
  const auto local = room->localParticipant();
  if (local && local->permissions().canUpdateMetadata) {
    try {
      auto rename = local->setName(name);
      co_await std::move(rename);
    } catch (const platform::room::RoomError&) {
      // The room keeps its name for us; the guest name is still announced.
    }
  }
  if (room_.lock() != room) co_return;
  refresh();
  auto announcement = announceGuestName(room, {});
  co_await std::move(announcement);
}

asio::awaitable<void> ParticipantTracker::announceGuestName(std::shared_ptr<Room> room,
                                                            std::vector<std::string> identities) {
  const auto self = shared_from_this();
  if (!room || room_.lock() != room || !localGuestName_) co_return;
  const auto local = room->localParticipant();
  if (!local) co_return;
  const std::vector<std::uint8_t> payload(localGuestName_->begin(), localGuestName_->end());
  platform::room::DataPublishOptions options{
      .topic = std::string(kGuestNameTopic), .reliable = true, .destinationIdentities = std::move(identities)};
  try {
    auto publication = local->publishData(payload, std::move(options));
    co_await std::move(publication);
  } catch (const platform::room::RoomError&) {
    // Not retried: the next connect or setting announces it again.
  }
}

void ParticipantTracker::participantDidConnect(Room& room,
                                               const std::shared_ptr<platform::room::RemoteParticipant>& participant) {
  platform::spawn(
      main_, [self = shared_from_this(), weakRoom = room.weak_from_this(), participant]() -> asio::awaitable<void> {
        const auto room = weakRoom.lock();
        const auto identity = participant->identity();
        if (!room || !self->isAttached(*room) || !identity) co_return;
        self->refresh();
        auto announcement = self->announceGuestName(room, {*identity});
        co_await std::move(announcement);
      });
}

void ParticipantTracker::participantDidDisconnect(
    Room& room, const std::shared_ptr<platform::room::RemoteParticipant>& participant) {
  main_.post([self = shared_from_this(), weakRoom = room.weak_from_this(), participant] {
    const auto room = weakRoom.lock();
    if (!room || !self->isAttached(*room)) return;
    if (const auto identity = participant->identity()) self->guestNames_.erase(*identity);
    self->refresh();
  });
}

void ParticipantTracker::roomDidReceiveData(Room& room,
                                            const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                                            std::span<const std::uint8_t> payload, const std::string& topic) {
  if (topic != kGuestNameTopic) return;
  if (payload.empty() || payload.size() > kMaximumGuestNameBytes) return;
  if (!sender) return;
  auto identity = sender->identity();
  if (!identity) return;
  auto name = acceptableGuestName(payload);
  if (!name) return;
  main_.post([self = shared_from_this(), weakRoom = room.weak_from_this(), sender, identity = std::move(*identity),
              name = std::move(*name)] {
    if (const auto room = weakRoom.lock()) self->receiveGuestName(room, sender, identity, name);
  });
}

void ParticipantTracker::receiveGuestName(const std::shared_ptr<Room>& room,
                                          const std::shared_ptr<platform::room::RemoteParticipant>& sender,
                                          const std::string& identity, const std::string& name) {
  if (!isAttached(*room)) return;
  // A second client under the same identity has taken over: the older
  // one's word no longer names anybody in the room.
  if (room->remoteParticipant(identity) != sender) return;
  // Compared with the received text, not the masked one, so a masked name
  // is stored again each time it arrives.
  const auto stored = guestNames_.find(identity);
  if (stored != guestNames_.end() && stored->second == name) return;
  guestNames_[identity] = ObjectionableContentFilter::mask(name);
  refresh();
}

void ParticipantTracker::roomDidUpdateActiveSpeakers(Room&, const std::vector<std::shared_ptr<Participant>>& speakers) {
  std::vector<std::string> identities;
  for (const auto& speaker : speakers) {
    if (auto identity = speaker ? speaker->identity() : std::nullopt) identities.push_back(std::move(*identity));
  }
  main_.post([weakSelf = weak_from_this(), identities = std::move(identities)] {
    if (const auto self = weakSelf.lock()) self->updateSpeaking(identities);
  });
}

void ParticipantTracker::participantDidUpdateTrackMuted(Room&, const std::shared_ptr<Participant>&,
                                                        const std::shared_ptr<platform::room::TrackPublication>&,
                                                        bool) {
  scheduleRefresh();
}

void ParticipantTracker::localParticipantDidPublishTrack(
    Room&, const std::shared_ptr<platform::room::LocalTrackPublication>&) {
  scheduleRefresh();
}

void ParticipantTracker::localParticipantDidUnpublishTrack(
    Room&, const std::shared_ptr<platform::room::LocalTrackPublication>&) {
  scheduleRefresh();
}

void ParticipantTracker::participantDidPublishTrack(Room&, const std::shared_ptr<platform::room::RemoteParticipant>&,
                                                    const std::shared_ptr<platform::room::RemoteTrackPublication>&) {
  scheduleRefresh();
}

void ParticipantTracker::participantDidUnpublishTrack(Room&, const std::shared_ptr<platform::room::RemoteParticipant>&,
                                                      const std::shared_ptr<platform::room::RemoteTrackPublication>&) {
  scheduleRefresh();
}

void ParticipantTracker::participantDidSubscribeTrack(Room&, const std::shared_ptr<platform::room::RemoteParticipant>&,
                                                      const std::shared_ptr<platform::room::RemoteTrackPublication>&) {
  scheduleRefresh();
}

void ParticipantTracker::participantDidUnsubscribeTrack(
    Room&, const std::shared_ptr<platform::room::RemoteParticipant>&,
    const std::shared_ptr<platform::room::RemoteTrackPublication>&) {
  scheduleRefresh();
}

void ParticipantTracker::participantDidUpdateConnectionQuality(Room&, const std::shared_ptr<Participant>&,
                                                               platform::room::ConnectionQuality) {
  scheduleRefresh();
}

void ParticipantTracker::participantDidUpdateName(Room&, const std::shared_ptr<Participant>&,
                                                  const std::optional<std::string>&) {
  scheduleRefresh();
}

}  // namespace qel::conference
