/*
 * Holds one participant's current state for readers on any thread, and passes the local
 * participant's requests on to its Room. The getters copy out of fields guarded by one mutex, and
 * the Room, as a friend, writes those fields through the protected setters. The local operations
 * change nothing here: each takes the weak room reference, locks it and hands the work to the
 * Room, or completes with `cancelled` when the Room is gone. Callback and awaitable forms share
 * that path and differ in who owns the arguments until the work starts.
 */
#include "platform/room/participant.hpp"

#include <algorithm>

#include "platform/room/room.hpp"
#include "platform/room/room_await.hpp"

namespace qel::platform::room {

Participant::Participant(ParticipantInfo info, std::weak_ptr<Room> room)
    : room_(std::move(room)), info_(std::move(info)) {
  // Tracks live in publications_ alone. Emptied here and preserved as empty by setInfo(), this
  // list can't become a second, stale record of them.
  info_.tracks.clear();
}

std::optional<std::string> Participant::sid() const {
  const std::lock_guard lock(mutex_);
  return info_.sid;
}

std::optional<std::string> Participant::identity() const {
  const std::lock_guard lock(mutex_);
  return info_.identity;
}

std::optional<std::string> Participant::name() const {
  const std::lock_guard lock(mutex_);
  return info_.name;
}

ParticipantAttributes Participant::attributes() const {
  const std::lock_guard lock(mutex_);
  return info_.attributes;
}

// An absent key gives nullopt, while a key stored with an empty value gives an empty string, so
// callers can tell the two apart.
std::optional<std::string> Participant::attribute(const std::string& key) const {
  const std::lock_guard lock(mutex_);
  const auto found = info_.attributes.find(key);
  if (found == info_.attributes.end()) return std::nullopt;
  return found->second;
}

ParticipantPermissions Participant::permissions() const {
  const std::lock_guard lock(mutex_);
  return info_.permissions;
}

std::chrono::system_clock::time_point Participant::joinedAt() const {
  const std::lock_guard lock(mutex_);
  return info_.joinedAt;
}

// Speaking is derived from the level, not stored: 0 means silent, 0.2 means speaking. A separate
// audioLevel() call takes the lock again and may already see a newer level.
bool Participant::isSpeaking() const {
  const std::lock_guard lock(mutex_);
  return audioLevel_ > 0;
}

float Participant::audioLevel() const {
  const std::lock_guard lock(mutex_);
  return audioLevel_;
}

ConnectionQuality Participant::connectionQuality() const {
  const std::lock_guard lock(mutex_);
  return quality_;
}

// The list is a copy but the publications are shared, so one that is removed meanwhile stays alive
// for as long as the caller holds it.
std::vector<std::shared_ptr<TrackPublication>> Participant::trackPublications() const {
  const std::lock_guard lock(mutex_);
  return publications_;
}

// With several publications of one source, the one added first wins; null when there is none.
std::shared_ptr<TrackPublication> Participant::trackPublication(TrackSource source) const {
  const std::lock_guard lock(mutex_);
  for (const auto& publication : publications_) {
    if (publication->source() == source) return publication;
  }
  return nullptr;
}

// One lock covers the whole copy, so its fields belong together, which separate getter calls can't
// promise. Its track list is empty.
ParticipantInfo Participant::info() const {
  const std::lock_guard lock(mutex_);
  return info_;
}

void Participant::setInfo(const ParticipantInfo& info) {
  const std::lock_guard lock(mutex_);
  // The whole-struct assignment below would bring in the caller's track list, so the present
  // (empty) one is set aside and put back.
  auto tracks = std::move(info_.tracks);
  info_ = info;
  info_.tracks = std::move(tracks);
}

void Participant::setSpeaking(float audioLevel) {
  const std::lock_guard lock(mutex_);
  audioLevel_ = audioLevel;
}

void Participant::setConnectionQuality(ConnectionQuality quality) {
  const std::lock_guard lock(mutex_);
  quality_ = quality;
}

void Participant::addPublication(std::shared_ptr<TrackPublication> publication) {
  const std::lock_guard lock(mutex_);
  publications_.push_back(std::move(publication));
}

std::shared_ptr<TrackPublication> Participant::removePublication(const std::string& trackSid) {
  const std::lock_guard lock(mutex_);
  const auto found = std::ranges::find_if(publications_, [&](const auto& p) { return p->sid() == trackSid; });
  if (found == publications_.end()) return nullptr;
  // The pointer is taken out before erase() destroys its slot. The caller then holds the
  // reference, so the publication isn't destroyed under this mutex by the erase. The rest keep
  // their order.
  auto removed = std::move(*found);
  publications_.erase(found);
  return removed;
}

std::shared_ptr<TrackPublication> Participant::publicationBySid(const std::string& trackSid) const {
  const std::lock_guard lock(mutex_);
  const auto found = std::ranges::find_if(publications_, [&](const auto& p) { return p->sid() == trackSid; });
  return found == publications_.end() ? nullptr : *found;
}

std::vector<std::shared_ptr<RemoteTrackPublication>> RemoteParticipant::remotePublications() const {
  std::vector<std::shared_ptr<RemoteTrackPublication>> remote;
  for (auto& publication : trackPublications()) {
    // The cast is unchecked: it relies on every publication added to a remote participant being a
    // RemoteTrackPublication. The move empties only the copied list, not publications_.
    remote.push_back(std::static_pointer_cast<RemoteTrackPublication>(std::move(publication)));
  }
  return remote;
}

namespace {

// Hands `done` to `action` with the room, or completes it with `cancelled`
// when the room is gone.
template <class T, class Action>
void withRoom(const std::weak_ptr<Room>& room, RoomCompletion<T> done, Action action) {
  // The locked pointer keeps the room alive while `action` runs. `action` is called before this
  // returns, which is why the callers' lambdas may capture locals by reference.
  if (auto alive = room.lock()) {
    action(*alive, std::move(done));
  } else {
    // Runs `done` directly on the calling thread, before the operation's own call returns.
    done(std::unexpected(RoomError(RoomErrorCode::cancelled)));
  }
}

}  // namespace

void LocalParticipant::publishData(std::span<const std::uint8_t> payload, DataPublishOptions options,
                                   RoomCompletion<void> done) {
  OutgoingData data{std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end()),
                    std::move(options)};
  withRoom(room_, std::move(done),
           [&](Room& room, RoomCompletion<void> d) { room.publishData(std::move(data), std::move(d)); });
}

// A plain function, not a coroutine: its body runs at the call, not at the first co_await. Adding
// co_await here would delay the copy until the span might be dangling.
asio::awaitable<void> LocalParticipant::publishData(std::span<const std::uint8_t> payload, DataPublishOptions options) {
  // Copied now: the caller's bytes need not outlive this call.
  OutgoingData data{std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end()),
                    std::move(options)};
  // Captures the weak room reference rather than `this`, so starting the operation doesn't need
  // the participant to be alive still. The message is moved out when it runs, so the lambda is
  // good for one run.
  return awaitRoomOperation<void>([room = room_, data = std::move(data)](RoomCompletion<void> done) mutable {
    withRoom(room, std::move(done),
             [&](Room& alive, RoomCompletion<void> d) { alive.publishData(std::move(data), std::move(d)); });
  });
}

void LocalParticipant::setCameraEnabled(bool enabled, SwitchCompletion done) {
  setSourceEnabled(TrackSource::camera, enabled, std::move(done));
}

void LocalParticipant::setMicrophoneEnabled(bool enabled, SwitchCompletion done) {
  setSourceEnabled(TrackSource::microphone, enabled, std::move(done));
}

void LocalParticipant::setScreenShareEnabled(bool enabled, SwitchCompletion done) {
  setSourceEnabled(TrackSource::screenShare, enabled, std::move(done));
}

// The three named switches all end here.
void LocalParticipant::setSourceEnabled(TrackSource source, bool enabled, SwitchCompletion done) {
  withRoom(room_, std::move(done),
           [&](Room& room, SwitchCompletion d) { room.setSourceEnabled(source, enabled, std::move(d)); });
}

asio::awaitable<std::shared_ptr<LocalTrackPublication>> LocalParticipant::setSourceEnabled(TrackSource source,
                                                                                           bool enabled) {
  return awaitRoomOperation<std::shared_ptr<LocalTrackPublication>>(
      [room = room_, source, enabled](SwitchCompletion done) {
        withRoom(room, std::move(done),
                 [&](Room& alive, SwitchCompletion d) { alive.setSourceEnabled(source, enabled, std::move(d)); });
      });
}

void LocalParticipant::setName(std::string name, RoomCompletion<void> done) {
  // nullopt marks the attributes as not part of this update. An empty name is still a value and is
  // passed on as one.
  withRoom(room_, std::move(done),
           [&](Room& room, RoomCompletion<void> d) { room.updateLocal(std::move(name), std::nullopt, std::move(d)); });
}

void LocalParticipant::setAttributes(ParticipantAttributes attributes, RoomCompletion<void> done) {
  withRoom(room_, std::move(done), [&](Room& room, RoomCompletion<void> d) {
    // No merging happens here: the map goes on as given, so {"a": ""} reaches the Room with its
    // empty value still in place.
    room.updateLocal(std::nullopt, std::move(attributes), std::move(d));
  });
}

asio::awaitable<void> LocalParticipant::setName(std::string name) {
  // The lambda owns the name, since the parameter is gone once this function has returned its
  // awaitable.
  return awaitRoomOperation<void>([room = room_, name = std::move(name)](RoomCompletion<void> done) mutable {
    withRoom(room, std::move(done), [&](Room& alive, RoomCompletion<void> d) {
      alive.updateLocal(std::move(name), std::nullopt, std::move(d));
    });
  });
}

asio::awaitable<void> LocalParticipant::setAttributes(ParticipantAttributes attributes) {
  return awaitRoomOperation<void>(
      [room = room_, attributes = std::move(attributes)](RoomCompletion<void> done) mutable {
        withRoom(room, std::move(done), [&](Room& alive, RoomCompletion<void> d) {
          alive.updateLocal(std::nullopt, std::move(attributes), std::move(d));
        });
      });
}

}  // namespace qel::platform::room
