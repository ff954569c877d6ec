/*
 * Keeps one client's view of a room in step with the service and tells delegates what changed.
 * Public operations wrap their completion in OnceCompletion, hop to the strand through onStrand,
 * check the state, call the connection, and post the answer back to the strand. Service events
 * take the same road: the sink posts them to handle, which buffers them while a connect is pending
 * and otherwise passes each to its `on` overload. Snapshots from connect and reconnect go through
 * applySnapshot. Fields under mutex_ change on the strand, with the lock released before delegates
 * are called, because delegates may call the getters.
 */
#include "platform/room/room.hpp"

#include <algorithm>
#include <utility>

#include "platform/room/room_await.hpp"
#include "platform/room/room_validation.hpp"
#include "platform/runtime/log.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qel::platform::room {

namespace {

// The function-local static is built on first use, and the language makes that initialisation
// thread-safe, so callers on different threads can share it.
const std::shared_ptr<spdlog::logger>& roomLogger() {
  static const auto log = logger("qel.room");
  return log;
}

// Built anew at each use; it stands for any operation that ended because the room, its connection
// or its connect attempt did.
RoomError cancelled() { return RoomError(RoomErrorCode::cancelled, "the room went away"); }

// Completes an operation exactly once: a completion that is dropped unrun
// (the room or its connection went away first) reports `cancelled`.
template <class T>
class OnceCompletion {
 public:
  explicit OnceCompletion(RoomCompletion<T> done) : done_(std::move(done)) {}
  // The source is emptied explicitly, so its destructor finds nothing to run and does not report
  // `cancelled` for a completion that has merely moved.
  OnceCompletion(OnceCompletion&& other) noexcept : done_(std::exchange(other.done_, {})) {}
  OnceCompletion& operator=(OnceCompletion&&) = delete;
  ~OnceCompletion() {
    if (done_) std::exchange(done_, {})(std::unexpected(cancelled()));
  }
  // done_ is emptied before the call runs, so a second call, even one made from inside the
  // completion, does nothing, and neither does the destructor.
  void operator()(RoomResult<T> result) {
    if (done_) std::exchange(done_, {})(std::move(result));
  }

 private:
  RoomCompletion<T> done_;
};

}  // namespace

// Builds the room in two steps: the constructor sets up the strand, then local_ and connection_
// are filled in here, because LocalParticipant needs the shared pointer that does not exist during
// construction.
std::shared_ptr<Room> Room::create(RoomLink& link, RunLoop* strand) {
  std::unique_ptr<SerialQueue> own;
  if (!strand) {
    own = std::make_unique<SerialQueue>("qel.room", "room");
    strand = own.get();
  }
  // The constructor is private, which rules out make_shared; the own strand, if there is one,
  // moves into the room, and the raw pointer taken above stays valid because the queue itself does
  // not move.
  std::shared_ptr<Room> room(new Room(std::move(own), *strand));
  room->local_ = std::make_shared<LocalParticipant>(ParticipantInfo{}, room);
  room->connection_ = link.makeConnection(*strand);
  // The room owns the connection and the connection holds this sink, so a shared pointer here
  // would form a cycle that keeps both alive. Posting brings the event to the strand whichever
  // thread it arrived on; if the room is gone by then, the event is dropped.
  room->connection_->setEventSink([weak = std::weak_ptr<Room>(room), strand](RoomEvent event) {
    strand->post([weak, event = std::move(event)]() mutable {
      if (auto alive = weak.lock()) alive->handle(std::move(event));
    });
  });
  return room;
}

Room::Room(std::unique_ptr<SerialQueue> ownStrand, RunLoop& strand)
    : ownStrand_(std::move(ownStrand)), strand_(&strand) {}

Room::~Room() {
  // The connection lives on the strand (its timers run there), so it is
  // destroyed there too: it then leaves the service and calls nothing back.
  // A strand of our own runs that before it stops.
  if (strand_->isCurrent()) {
    // Already on the strand, so the connection can be destroyed right here.
    connection_.reset();
  } else {
    // Turning the unique_ptr into a shared_ptr makes the lambda copyable. connection_ is null
    // afterwards, so the member destructors that follow have no connection left to destroy on this
    // thread.
    strand_->post(
        [connection = std::shared_ptr<RoomConnection>(std::move(connection_))]() mutable { connection.reset(); });
  }
}

ConnectionState Room::connectionState() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

std::optional<std::string> Room::name() const {
  const std::lock_guard lock(mutex_);
  return name_;
}

std::optional<std::string> Room::sid() const {
  const std::lock_guard lock(mutex_);
  return sid_;
}

std::optional<std::string> Room::metadata() const {
  const std::lock_guard lock(mutex_);
  return metadata_;
}

// Needs no lock: create sets local_ once before handing out the room, and it is not reassigned
// later. What changes is the participant it points to.
std::shared_ptr<LocalParticipant> Room::localParticipant() const { return local_; }

// Hands out a copy of the list, so callers can loop over it without holding mutex_, even when the
// loop body adds or removes participants. The participants themselves are shared.
std::vector<std::shared_ptr<RemoteParticipant>> Room::remoteParticipants() const {
  const std::lock_guard lock(mutex_);
  return remotes_;
}

// A linear search over a copy of the list; null when nobody has this identity. The strand's own
// lookups go by sid instead, see remoteBySid.
std::shared_ptr<RemoteParticipant> Room::remoteParticipant(std::string_view identity) const {
  for (auto& participant : remoteParticipants()) {
    if (participant->identity() == identity) return participant;
  }
  return nullptr;
}

// delegateIds_ maps a delegate's address to its id in delegates_, which is what makes a second add
// a no-op. An expired pointer is ignored.
void Room::addDelegate(const std::weak_ptr<RoomDelegate>& delegate) {
  const auto alive = delegate.lock();
  if (!alive) return;
  std::optional<std::uint64_t> stale;
  {
    const std::lock_guard lock(mutex_);
    const auto found = delegateIds_.find(alive.get());
    if (found != delegateIds_.end()) {
      // The same address with a live weak pointer is the same delegate. If that pointer has
      // expired, the old object was freed and a new one was allocated in its place, so the entry
      // must be replaced or the new delegate would never be registered.
      if (!found->second.delegate.expired()) return;
      // A dead delegate whose address a new one now has.
      stale = found->second.id;
      delegateIds_.erase(found);
    }
    // The lookup and the insertion share one lock, so two threads adding the same delegate cannot
    // both register it.
    delegateIds_.emplace(alive.get(), RegisteredDelegate{delegates_.add(delegate), delegate});
  }
  if (stale) delegates_.remove(*stale);
}

// Takes the raw address, so a delegate can remove itself from its own destructor, where a weak
// pointer no longer locks. An unknown delegate is ignored.
void Room::removeDelegate(const RoomDelegate* delegate) {
  std::optional<std::uint64_t> id;
  {
    const std::lock_guard lock(mutex_);
    const auto found = delegateIds_.find(delegate);
    if (found == delegateIds_.end()) return;
    id = found->second.id;
    delegateIds_.erase(found);
  }
  delegates_.remove(*id);
}

void Room::forgetDeadDelegate(std::uint64_t id) {
  {
    const std::lock_guard lock(mutex_);
    // Searches by id, not by address: the address may already belong to a new delegate, whose
    // entry must survive.
    std::erase_if(delegateIds_, [id](const auto& entry) { return entry.second.id == id; });
  }
  delegates_.remove(id);
}

template <class F>
void Room::onStrand(F work) {
  // Holds the room weakly, so queued work does not keep it alive. If the room is gone, the work is
  // destroyed unrun; an OnceCompletion that it held last then reports `cancelled`.
  strand_->post([weak = weak_from_this(), work = std::move(work)]() mutable {
    if (auto alive = weak.lock()) work(*alive);
  });
}

template <class F>
void Room::dispatch(F call) {
  // Call this without holding mutex_: delegates may call getters or addDelegate, and
  // forgetDeadDelegate locks it too. Walking a snapshot lets delegates come and go during the
  // calls.
  for (const auto& entry : delegates_.snapshot()) {
    if (!entry->active) continue;  // removed earlier in this dispatch
    if (auto delegate = entry->observer.lock()) {
      call(*delegate);
    } else {
      forgetDeadDelegate(entry->id);
    }
  }
}

void Room::setState(ConnectionState state) {
  ConnectionState previous;
  {
    const std::lock_guard lock(mutex_);
    previous = state_;
    // Setting the current state again is silent, so delegates hear of real transitions.
    if (previous == state) return;
    state_ = state;
  }
  // sid() locks mutex_ again, so this line has to stay outside the block above.
  roomLogger()->debug("room {} is {}", sid().value_or("-"), connectionStateName(state));
  dispatch([&](RoomDelegate& d) { d.roomDidUpdateConnectionState(*this, state, previous); });
}

// Connect and disconnect.

void Room::connect(std::string url, std::string token, ConnectOptions options, RoomCompletion<void> done) {
  auto once = std::make_shared<OnceCompletion<void>>(std::move(done));
  onStrand([url = std::move(url), token = std::move(token), options, once](Room& room) mutable {
    // Tested on the strand, not on the caller's thread: of two connects queued back to back, the
    // first sets `connecting` and the second then fails with alreadyConnected.
    if (room.connectionState() != ConnectionState::disconnected || room.pendingConnect_) {
      (*once)(std::unexpected(RoomError(RoomErrorCode::alreadyConnected, "the room is already connected")));
      return;
    }
    room.options_ = options;
    // From here until finishConnect or a disconnect takes it, handle buffers events. If the room
    // dies first, this member goes with it, and the completion reports `cancelled` once the last
    // holder of `once` lets go.
    room.pendingConnect_.emplace([once](RoomResult<void> result) { (*once)(std::move(result)); });
    room.setState(ConnectionState::connecting);
    room.connection_->connect(url, token, options,
                              [weak = room.weak_from_this(), strand = room.strand_](RoomResult<RoomSnapshot> result) {
                                strand->post([weak, result = std::move(result)]() mutable {
                                  if (auto alive = weak.lock()) alive->finishConnect(std::move(result));
                                });
                              });
  });
}

asio::awaitable<void> Room::connect(std::string url, std::string token, ConnectOptions options) {
  return awaitRoomOperation<void>(
      [weak = weak_from_this(), url = std::move(url), token = std::move(token), options](RoomCompletion<void> done) {
        if (auto room = weak.lock()) {
          room->connect(url, token, options, std::move(done));
        } else {
          // Without a room there is no strand to run on, so the completion is called directly.
          done(std::unexpected(cancelled()));
        }
      });
}

// Runs on the strand with the connection's answer. Taking pendingConnect_ out first ends the
// buffering in handle. The caller's completion comes last, after delegates have heard of the
// connection and of the tracks.
void Room::finishConnect(RoomResult<RoomSnapshot> result) {
  auto done = std::exchange(pendingConnect_, std::nullopt);
  if (!done) return;  // a disconnect came first and completed it
  // Early events make sense only on top of a snapshot; without one that will be applied, they are
  // discarded.
  if (!result || connectionState() != ConnectionState::connecting) earlyEvents_.clear();
  if (connectionState() != ConnectionState::connecting) {
    (*done)(std::unexpected(cancelled()));
    return;
  }
  if (!result) {
    roomLogger()->info("room connect failed: {}", result.error().what());
    setState(ConnectionState::disconnected);
    (*done)(std::unexpected(result.error()));
    return;
  }
  // Applied silently: delegates get roomDidConnect and can read the full room then, instead of a
  // join for each participant already there.
  applySnapshot(*result, false);
  setState(ConnectionState::connected);
  dispatch([&](RoomDelegate& d) { d.roomDidConnect(*this); });
  // This must follow both the snapshot and the move to `connected`, since on(ParticipantJoined)
  // drops joins in other states. The buffer is moved out first, so the loop does not walk the
  // member.
  for (auto& early : std::exchange(earlyEvents_, {})) handle(std::move(early));
  // Tracks already published when we arrived.
  for (const auto& participant : remoteParticipants()) {
    for (const auto& publication : participant->remotePublications()) {
      dispatch([&](RoomDelegate& d) { d.participantDidPublishTrack(*this, participant, publication); });
      if (options_.autoSubscribe) setSubscribed(publication, true, [](RoomResult<void>) {});
    }
  }
  (*done)({});
}

void Room::disconnect(RoomCompletion<void> done) {
  auto once = std::make_shared<OnceCompletion<void>>(std::move(done));
  onStrand([once](Room& room) {
    const auto state = room.connectionState();
    // A second disconnect completes at once, even if the first is still waiting for the
    // connection's answer.
    if (state == ConnectionState::disconnected || state == ConnectionState::disconnecting) {
      (*once)({});
      return;
    }
    // Answers the waiting connect with `cancelled`. When the connection's own answer arrives
    // later, finishConnect finds nothing pending and returns.
    if (auto pending = std::exchange(room.pendingConnect_, std::nullopt)) (*pending)(std::unexpected(cancelled()));
    room.earlyEvents_.clear();
    room.setState(ConnectionState::disconnecting);
    room.connection_->disconnect([weak = room.weak_from_this(), strand = room.strand_, once](RoomResult<void>) {
      strand->post([weak, once] {
        // Cleans up locally whatever the connection answered. If a Disconnected event already did
        // so, the state is `disconnected` and this call returns early. The completion runs even
        // when the room is gone.
        if (auto alive = weak.lock()) alive->on(event::Disconnected{});
        (*once)({});
      });
    });
  });
}

asio::awaitable<void> Room::disconnect() {
  return awaitRoomOperation<void>([weak = weak_from_this()](RoomCompletion<void> done) {
    if (auto room = weak.lock()) {
      room->disconnect(std::move(done));
    } else {
      // A room that no longer exists counts as disconnected, so this succeeds where connect would
      // report `cancelled`.
      done({});
    }
  });
}

// Participants.

void Room::applySnapshot(const RoomSnapshot& snapshot, bool announceChanges) {
  {
    const std::lock_guard lock(mutex_);
    name_ = snapshot.name;
    sid_ = snapshot.sid;
  }
  // Read before the new value overwrites it, so that the comparison below can tell whether
  // anything changed.
  const auto previousMetadata = metadata();
  {
    const std::lock_guard lock(mutex_);
    metadata_ = snapshot.metadata;
  }
  if (announceChanges && previousMetadata != snapshot.metadata) {
    dispatch([&](RoomDelegate& d) { d.roomDidUpdateMetadata(*this, snapshot.metadata); });
  }

  // Both branches store the new info; only updateParticipant compares it with the old and tells
  // delegates.
  if (announceChanges) {
    updateParticipant(local_, snapshot.local);
  } else {
    local_->setInfo(snapshot.local);
  }

  // Those who left while we were away, then those who stayed, then newcomers.
  for (const auto& present : remoteParticipants()) {
    // Matching goes by sid. With A and B held and a snapshot of B and C, A is removed here, then B
    // is updated and C added in the loop below.
    const auto sid = present->sid();
    const bool stayed = std::ranges::any_of(snapshot.remotes, [&](const auto& info) { return info.sid == sid; });
    if (!stayed && sid) removeRemote(*sid, announceChanges);
  }
  for (const auto& info : snapshot.remotes) {
    // Entries without a sid are skipped, as on(ParticipantJoined) does, so each remote in remotes_
    // starts with a sid to be found by.
    if (!info.sid) continue;
    if (auto present = remoteBySid(*info.sid)) {
      updateParticipant(present, info);
      // Tracks of someone who stayed are matched the same way: with t1 and t2 held and t2 and t3
      // in the snapshot, t1 is removed here and t3 added below.
      for (const auto& publication : present->remotePublications()) {
        const auto trackSid = publication->sid();
        if (std::ranges::none_of(info.tracks, [&](const TrackInfo& t) { return t.sid == trackSid; })) {
          removeRemoteTrack(present, trackSid);
        }
      }
      for (const auto& track : info.tracks) {
        if (!present->publicationBySid(track.sid)) addRemoteTrack(present, track, announceChanges);
      }
    } else {
      addRemote(info, announceChanges);
    }
  }
}

std::shared_ptr<RemoteParticipant> Room::addRemote(const ParticipantInfo& info, bool announce) {
  auto participant = std::make_shared<RemoteParticipant>(info, weak_from_this());
  {
    const std::lock_guard lock(mutex_);
    // Listed before the announcement, so a delegate that looks the participant up during the call
    // finds it. Its tracks are announced after it.
    remotes_.push_back(participant);
  }
  if (announce) dispatch([&](RoomDelegate& d) { d.participantDidConnect(*this, participant); });
  for (const auto& track : info.tracks) addRemoteTrack(participant, track, announce);
  return participant;
}

void Room::removeRemote(const std::string& sid, bool announce) {
  std::shared_ptr<RemoteParticipant> gone;
  {
    const std::lock_guard lock(mutex_);
    const auto found = std::ranges::find_if(remotes_, [&](const auto& p) { return p->sid() == sid; });
    if (found == remotes_.end()) return;
    // Keeps the participant alive after it leaves the list; delegates still receive it for its
    // tracks and its departure, though lookups no longer find it.
    gone = *found;
    remotes_.erase(found);
  }
  for (const auto& publication : gone->remotePublications()) removeRemoteTrack(gone, publication->sid());
  if (announce) dispatch([&](RoomDelegate& d) { d.participantDidDisconnect(*this, gone); });
}

void Room::clearRemotes() {
  std::vector<std::shared_ptr<RemoteParticipant>> gone;
  {
    const std::lock_guard lock(mutex_);
    // Swapping empties the list in one step under the lock; the publications are then taken down
    // outside it. No delegate is called here: on(Disconnected) reports the end of the room as a
    // whole.
    gone.swap(remotes_);
  }
  for (const auto& participant : gone) {
    for (const auto& publication : participant->remotePublications()) {
      participant->removePublication(publication->sid());
      publication->setSubscribedState(false);
    }
  }
}

void Room::updateParticipant(const std::shared_ptr<Participant>& participant, const ParticipantInfo& info) {
  const auto before = participant->info();
  // Stored before any delegate call, so a delegate that reads the participant sees the new values,
  // while `before` serves the comparisons.
  participant->setInfo(info);

  if (participant->isLocal() && !before.sid && info.sid) {
    dispatch([&](RoomDelegate& d) { d.localParticipantDidUpdateSid(*this, local_); });
  }
  if (before.name != info.name) {
    dispatch([&](RoomDelegate& d) { d.participantDidUpdateName(*this, participant, info.name); });
  }
  // Holds the difference, not the full set. Going from {a:1, b:2} to {a:1, c:3} gives {c:3, b:""}:
  // c is new, b is gone and is reported with an empty value, and a is left out.
  ParticipantAttributes changed;
  for (const auto& [key, value] : info.attributes) {
    const auto old = before.attributes.find(key);
    if (old == before.attributes.end() || old->second != value) changed[key] = value;
  }
  for (const auto& [key, value] : before.attributes) {
    if (!info.attributes.contains(key)) changed[key] = "";
  }
  if (!changed.empty()) {
    dispatch([&](RoomDelegate& d) { d.participantDidUpdateAttributes(*this, participant, changed); });
  }
  if (before.permissions != info.permissions) {
    dispatch([&](RoomDelegate& d) { d.participantDidUpdatePermissions(*this, participant); });
  }
}

std::shared_ptr<RemoteParticipant> Room::remoteBySid(const std::string& sid) const {
  for (auto& participant : remoteParticipants()) {
    if (participant->sid() == sid) return participant;
  }
  return nullptr;
}

// Covers the local participant too, for events such as speakers and connection quality that can
// concern either kind.
std::shared_ptr<Participant> Room::participantBySid(const std::string& sid) const {
  if (local_->sid() == sid) return local_;
  return remoteBySid(sid);
}

std::shared_ptr<RemoteTrackPublication> Room::remotePublicationBySid(const std::string& trackSid,
                                                                     std::shared_ptr<RemoteParticipant>* owner) const {
  for (auto& participant : remoteParticipants()) {
    if (auto publication = participant->publicationBySid(trackSid)) {
      // Written on a hit only; on a miss the caller's pointer keeps its value. Pass null when the
      // owner does not matter.
      if (owner) *owner = participant;
      // The cast relies on addRemoteTrack putting nothing but RemoteTrackPublication objects on
      // remote participants.
      return std::static_pointer_cast<RemoteTrackPublication>(std::move(publication));
    }
  }
  return nullptr;
}

void Room::addRemoteTrack(const std::shared_ptr<RemoteParticipant>& participant, const TrackInfo& track,
                          bool announce) {
  auto publication = std::make_shared<RemoteTrackPublication>(track, weak_from_this());
  participant->addPublication(publication);
  // During the first snapshot the track is just recorded; finishConnect announces it and
  // subscribes to it once the room is connected.
  if (!announce) return;
  dispatch([&](RoomDelegate& d) { d.participantDidPublishTrack(*this, participant, publication); });
  if (options_.autoSubscribe) setSubscribed(publication, true, [](RoomResult<void>) {});
}

void Room::removeRemoteTrack(const std::shared_ptr<RemoteParticipant>& participant, const std::string& trackSid) {
  auto removed = std::static_pointer_cast<RemoteTrackPublication>(participant->removePublication(trackSid));
  // An unknown track sid ends here, so a repeated unpublish is not announced twice.
  if (!removed) return;
  // A subscribed track is first reported as unsubscribed, then as unpublished, so delegates can
  // let go of it in that order.
  if (removed->isSubscribed()) {
    removed->setSubscribedState(false);
    dispatch([&](RoomDelegate& d) { d.participantDidUnsubscribeTrack(*this, participant, removed); });
  }
  dispatch([&](RoomDelegate& d) { d.participantDidUnpublishTrack(*this, participant, removed); });
}

// Events from the service.

void Room::handle(RoomEvent event) {
  // The connect's answer travels apart from the events, and events that the
  // service sent after it may overtake it: keep them until it is applied.
  if (pendingConnect_ && !std::holds_alternative<event::Disconnected>(event)) {
    earlyEvents_.push_back(std::move(event));
    return;
  }
  // Picks the `on` overload that matches the event's type. Disconnected gets here even during a
  // connect, because it has to complete that connect with its error.
  std::visit([this](auto&& e) { on(std::move(e)); }, std::move(event));
}

void Room::on(event::ParticipantJoined&& e) {
  // Joins that arrive while reconnecting are dropped; the snapshot that comes with Reconnected
  // brings the list up to date.
  if (connectionState() != ConnectionState::connected || !e.participant.sid) return;
  // A join buffered during connect may concern someone the snapshot already listed; adding them
  // again would duplicate the participant.
  if (remoteBySid(*e.participant.sid)) return;
  addRemote(e.participant, true);
}

void Room::on(event::ParticipantLeft&& e) { removeRemote(e.sid, true); }

void Room::on(event::ParticipantUpdated&& e) {
  if (e.local) {
    updateParticipant(local_, e.participant);
    return;
  }
  if (!e.participant.sid) return;
  if (auto participant = remoteBySid(*e.participant.sid)) updateParticipant(participant, e.participant);
}

void Room::on(event::TrackPublished&& e) {
  auto participant = remoteBySid(e.participantSid);
  // Ignores tracks of unknown participants and tracks already held, for instance from the
  // snapshot.
  if (!participant || participant->publicationBySid(e.track.sid)) return;
  addRemoteTrack(participant, e.track, true);
}

void Room::on(event::TrackUnpublished&& e) {
  if (auto participant = remoteBySid(e.participantSid)) removeRemoteTrack(participant, e.trackSid);
}

void Room::on(event::TrackMuted&& e) {
  std::shared_ptr<RemoteParticipant> owner;
  auto publication = remotePublicationBySid(e.trackSid, &owner);
  // Repeats of the current mute state are not announced.
  if (!publication || publication->isMuted() == e.muted) return;
  auto info = publication->info();
  info.muted = e.muted;
  publication->setInfo(std::move(info));
  dispatch([&](RoomDelegate& d) { d.participantDidUpdateTrackMuted(*this, owner, publication, e.muted); });
}

void Room::on(event::DataReceived&& e) {
  if (!e.payload) return;
  std::shared_ptr<RemoteParticipant> sender;
  if (e.senderSid) {
    sender = remoteBySid(*e.senderSid);
    // Never hand on a message from someone we do not know as if the
    // service had sent it: services trust sender-less messages.
    if (!sender) {
      roomLogger()->warn("dropped a data message on \"{}\" from an unknown participant", e.topic);
      return;
    }
  }
  dispatch([&](RoomDelegate& d) { d.roomDidReceiveData(*this, sender, *e.payload, e.topic); });
}

void Room::on(event::RoomMetadataChanged&& e) {
  {
    const std::lock_guard lock(mutex_);
    // Comparing and storing under one lock; unchanged metadata returns without a delegate call.
    if (metadata_ == e.metadata) return;
    metadata_ = e.metadata;
  }
  dispatch([&](RoomDelegate& d) { d.roomDidUpdateMetadata(*this, e.metadata); });
}

void Room::on(event::ActiveSpeakersChanged&& e) {
  std::vector<std::shared_ptr<Participant>> speakers;
  std::vector<std::shared_ptr<Participant>> everyone(1, local_);
  for (auto& remote : remoteParticipants()) everyone.push_back(std::move(remote));
  // Each participant gets a level, so those who stopped speaking drop to zero. If the event lists
  // B at 0.8, the local participant and A are set to 0 and B to 0.8, and delegates receive just B.
  for (const auto& participant : everyone) {
    const auto sid = participant->sid();
    const auto found = std::ranges::find_if(e.speakers, [&](const event::Speaker& s) { return s.sid == sid; });
    participant->setSpeaking(found == e.speakers.end() ? 0.0f : found->audioLevel);
  }
  for (const auto& speaker : e.speakers) {
    // Keeps the event's order and leaves out speakers whose sid matches nobody.
    if (auto participant = participantBySid(speaker.sid)) speakers.push_back(std::move(participant));
  }
  dispatch([&](RoomDelegate& d) { d.roomDidUpdateActiveSpeakers(*this, speakers); });
}

void Room::on(event::ConnectionQualityChanged&& e) {
  auto participant = participantBySid(e.participantSid);
  if (!participant || participant->connectionQuality() == e.quality) return;
  participant->setConnectionQuality(e.quality);
  dispatch([&](RoomDelegate& d) { d.participantDidUpdateConnectionQuality(*this, participant, e.quality); });
}

void Room::on(event::VideoFrameReceived&& e) {
  if (!e.frame) return;
  if (auto publication = remotePublicationBySid(e.trackSid, nullptr)) {
    // Frames that still arrive after an unsubscribe are dropped.
    if (!publication->isSubscribed()) return;
    // Sinks are called on the strand, so a slow one holds up the room's other events and
    // completions.
    for (const auto& sink : publication->liveSinks()) sink->onVideoFrame(e.frame);
    return;
  }
  // The backend's picture of one of our own tracks: the local preview.
  const auto local = localParticipant();
  auto own = local ? std::dynamic_pointer_cast<LocalTrackPublication>(local->publicationBySid(e.trackSid)) : nullptr;
  if (!own || own->isMuted()) return;
  for (const auto& sink : own->liveSinks()) sink->onVideoFrame(e.frame);
}

void Room::on(event::Reconnecting&&) {
  if (connectionState() != ConnectionState::connected) return;
  setState(ConnectionState::reconnecting);
  dispatch([&](RoomDelegate& d) { d.roomIsReconnecting(*this); });
}

void Room::on(event::Reconnected&& e) {
  if (connectionState() != ConnectionState::reconnecting) return;
  // Delegates hear of everything missed while the state is still `reconnecting`. Automatic
  // subscriptions go through setSubscribed, which posts its work, so its state check comes after
  // the change below.
  applySnapshot(e.room, true);
  setState(ConnectionState::connected);
  dispatch([&](RoomDelegate& d) { d.roomDidReconnect(*this); });
}

void Room::on(event::Disconnected&& e) {
  const auto previous = connectionState();
  // Makes the teardown run once, whether the service's event or the answer to our own disconnect
  // comes first.
  if (previous == ConnectionState::disconnected) return;
  if (auto pending = std::exchange(pendingConnect_, std::nullopt)) {
    (*pending)(std::unexpected(e.error.value_or(cancelled())));
  }
  earlyEvents_.clear();
  clearRemotes();
  for (const auto& publication : local_->trackPublications()) local_->removePublication(publication->sid());
  setState(ConnectionState::disconnected);
  // A connect that fails reports through its completion, not as a disconnect of a room that was
  // never joined.
  if (previous != ConnectionState::connecting) {
    dispatch([&](RoomDelegate& d) { d.roomDidDisconnect(*this, e.error); });
  }
}

// Operations of the local participant and of remote publications.

void Room::publishData(OutgoingData data, RoomCompletion<void> done) {
  auto once = std::make_shared<OnceCompletion<void>>(std::move(done));
  onStrand([data = std::move(data), once](Room& room) mutable {
    if (room.connectionState() != ConnectionState::connected) {
      (*once)(std::unexpected(RoomError(RoomErrorCode::notConnected, "the room is not connected")));
      return;
    }
    // The size limit is asked of the connection at this point, on the strand; data that fails the
    // check is not sent.
    if (auto error = validateOutgoingData(data, room.connection_->maximumDataPayloadBytes())) {
      (*once)(std::unexpected(*error));
      return;
    }
    room.connection_->publishData(std::move(data), [strand = room.strand_, once](RoomResult<void> result) {
      strand->post([once, result = std::move(result)]() mutable { (*once)(std::move(result)); });
    });
  });
}

void Room::setSourceEnabled(TrackSource source, bool enabled, LocalParticipant::SwitchCompletion done) {
  auto once = std::make_shared<OnceCompletion<std::shared_ptr<LocalTrackPublication>>>(std::move(done));
  onStrand([source, enabled, once](Room& room) {
    if (room.connectionState() != ConnectionState::connected) {
      (*once)(std::unexpected(RoomError(RoomErrorCode::notConnected, "the room is not connected")));
      return;
    }
    room.connection_->setTrackEnabled(
        source, enabled,
        [weak = room.weak_from_this(), strand = room.strand_, source, once](RoomResult<std::optional<TrackInfo>> r) {
          strand->post([weak, source, once, r = std::move(r)]() mutable {
            auto alive = weak.lock();
            // Returning destroys this task and its hold on `once`, which triggers the report.
            if (!alive) return;  // `once` reports cancelled
            alive->completeSwitch(source, std::move(r), [once](auto result) { (*once)(std::move(result)); });
          });
        });
  });
}

// The answer decides the outcome: an error is passed on, no track means the source is now
// unpublished, the sid we already hold means an update in place, and another sid means a new
// publication.
void Room::completeSwitch(TrackSource source, RoomResult<std::optional<TrackInfo>> result,
                          LocalParticipant::SwitchCompletion done) {
  if (!result) {
    done(std::unexpected(result.error()));
    return;
  }
  auto present = std::static_pointer_cast<LocalTrackPublication>(local_->trackPublication(source));
  const auto& track = *result;
  if (!track) {
    if (present) {
      local_->removePublication(present->sid());
      dispatch([&](RoomDelegate& d) { d.localParticipantDidUnpublishTrack(*this, present); });
    }
    // Success with a null publication, also when there was nothing to remove.
    done(std::shared_ptr<LocalTrackPublication>());
    return;
  }
  if (present && present->sid() == track->sid) {
    // Read before setInfo overwrites it; delegates are called only if the mute state really
    // changed.
    const bool mutedBefore = present->isMuted();
    present->setInfo(*track);
    if (mutedBefore != track->muted) {
      dispatch([&](RoomDelegate& d) { d.participantDidUpdateTrackMuted(*this, local_, present, track->muted); });
    }
    done(present);
    return;
  }
  if (present) local_->removePublication(present->sid());
  auto publication = std::make_shared<LocalTrackPublication>(*track);
  local_->addPublication(publication);
  dispatch([&](RoomDelegate& d) { d.localParticipantDidPublishTrack(*this, publication); });
  done(publication);
}

void Room::updateLocal(std::optional<std::string> name, std::optional<ParticipantAttributes> attributes,
                       RoomCompletion<void> done) {
  auto once = std::make_shared<OnceCompletion<void>>(std::move(done));
  // local_ is not touched here: its info changes in updateParticipant, when an event or snapshot
  // brings the new values.
  onStrand([name = std::move(name), attributes = std::move(attributes), once](Room& room) mutable {
    if (room.connectionState() != ConnectionState::connected) {
      (*once)(std::unexpected(RoomError(RoomErrorCode::notConnected, "the room is not connected")));
      return;
    }
    if (auto error = validateParticipantTexts(name, attributes)) {
      (*once)(std::unexpected(*error));
      return;
    }
    room.connection_->updateLocalParticipant(
        std::move(name), std::move(attributes), [strand = room.strand_, once](RoomResult<void> result) {
          strand->post([once, result = std::move(result)]() mutable { (*once)(std::move(result)); });
        });
  });
}

void Room::setSubscribed(std::shared_ptr<RemoteTrackPublication> publication, bool subscribed,
                         RoomCompletion<void> done) {
  auto once = std::make_shared<OnceCompletion<void>>(std::move(done));
  onStrand([publication = std::move(publication), subscribed, once](Room& room) {
    if (room.connectionState() != ConnectionState::connected) {
      (*once)(std::unexpected(RoomError(RoomErrorCode::notConnected, "the room is not connected")));
      return;
    }
    room.connection_->setSubscribed(
        publication->sid(), subscribed,
        [weak = room.weak_from_this(), strand = room.strand_, publication, subscribed, once](RoomResult<void> r) {
          strand->post([weak, publication, subscribed, once, r = std::move(r)]() mutable {
            auto alive = weak.lock();
            if (!alive) return;
            std::shared_ptr<RemoteParticipant> owner;
            // The track may have been unpublished, or replaced under the same sid, while the
            // request was under way. Comparing pointers accepts only the very publication the
            // request was made for, and the same lookup fills in its owner.
            const bool stillPublished = alive->remotePublicationBySid(publication->sid(), &owner) == publication;
            // Two overlapping requests for the same value announce it once: the second finds the
            // state already set. A failed request leaves the state alone and just completes with
            // its error.
            if (r && stillPublished && publication->isSubscribed() != subscribed) {
              publication->setSubscribedState(subscribed);
              if (subscribed) {
                alive->dispatch([&](RoomDelegate& d) { d.participantDidSubscribeTrack(*alive, owner, publication); });
              } else {
                alive->dispatch([&](RoomDelegate& d) { d.participantDidUnsubscribeTrack(*alive, owner, publication); });
              }
            }
            (*once)(std::move(r));
          });
        });
  });
}

void Room::setVolume(const std::string& trackSid, double volume) {
  // Nothing is reported back: there is no completion, and the call is dropped if the room is gone
  // before it runs.
  onStrand([trackSid, volume](Room& room) { room.connection_->setVolume(trackSid, volume); });
}

}  // namespace qel::platform::room
