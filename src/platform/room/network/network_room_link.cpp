/*
 * Carries a room's operations, events and call media over a network channel. A NetworkConnection
 * takes the room's calls, registers a completion with the Outlet, encodes a record and posts it to
 * the link's serial queue, where a Session owns the channel and sends it. Answers return through
 * Session::onRecord to the Outlet, which matches them by request id, while events go to the sink.
 * When a joined channel closes, the waiting operations fail and the Session redials with growing
 * delays. An optional media engine sends and receives coded units through the same Session.
 */
#include "platform/room/network/network_room_link.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/room/network/room_channel.hpp"
#include "platform/room/network/room_wire.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::platform::room {

namespace {

using Answer = std::expected<wire::ServiceRecord, RoomError>;
using Pending = std::move_only_function<void(Answer)>;

RoomError lost(const std::string& why) { return RoomError(RoomErrorCode::connectionLost, "connection lost: " + why); }

// What the room's side (the connection) and the network side (the session)
// share: the event sink and the operations waiting for an answer. Both are
// called under the mutex, so once the connection is gone nothing is called
// back.
struct Outlet {
  OrderedMutex mutex{855, "network room outlet"};
  bool alive = true;                         // guarded by mutex
  RoomEventSink sink;                        // guarded by mutex
  std::map<std::uint32_t, Pending> pending;  // guarded by mutex
  std::uint32_t nextRequestId = 1;           // guarded by mutex
  // The three atomics are written on the link's queue and read by the room's side without the
  // mutex, so publishData can refuse early without a trip through the queue.
  std::atomic<std::size_t> maximumPayloadBytes{kDefaultMaximumDataPayloadBytes};
  std::atomic<bool> joined{false};
  std::atomic<bool> canPublishData{true};

  // Register the completion before posting its record: the answer arrives on another thread and
  // finds nothing if the id is not in the map yet.
  std::uint32_t expect(Pending done) {
    const std::lock_guard lock(mutex);
    const std::uint32_t id = nextRequestId++;
    // Zero is skipped when the counter wraps, because id 0 means "no answer wanted" in send() and
    // post().
    if (nextRequestId == 0) nextRequestId = 1;
    pending.emplace(id, std::move(done));
    return id;
  }
  void complete(std::uint32_t id, Answer answer) {
    const std::lock_guard lock(mutex);
    const auto found = pending.find(id);
    if (found == pending.end()) return;
    // Taken out of the map before it is called, so a second answer with the same id finds nothing
    // and a completion runs once at most. It runs with the mutex held, so it should hand longer
    // work elsewhere.
    auto done = std::move(found->second);
    pending.erase(found);
    if (alive) done(std::move(answer));
  }
  void failAll(const RoomError& error) {
    const std::lock_guard lock(mutex);
    // The whole map is swapped out first, so the loop walks a private copy and the ids are already
    // free of their entries when the completions run.
    auto waiting = std::exchange(pending, {});
    if (!alive) return;
    for (auto& [id, done] : waiting) done(std::unexpected(error));
  }
  void emit(RoomEvent event) {
    const std::lock_guard lock(mutex);
    if (alive && sink) sink(std::move(event));
  }
};

std::optional<RoomError> errorOf(const wire::ServiceRecord& record) {
  if (const auto* error = std::get_if<wire::ErrorAnswer>(&record)) return RoomError(error->code, error->message);
  return std::nullopt;
}

// Completions that take one kind of answer; any other is a service that
// does not follow the protocol.
void voidAnswer(RoomCompletion<void> done, Pending& out) {
  // The adapter is written into `out` and takes over `done`. It checks in order: a failure on this
  // side, an error the service answered, then an answer of the wrong kind, so `done` gets exactly
  // one result per answer.
  out = [done = std::move(done)](Answer answer) mutable {
    if (!answer) return done(std::unexpected(answer.error()));
    if (auto error = errorOf(*answer)) return done(std::unexpected(*error));
    if (!std::holds_alternative<wire::DoneAnswer>(*answer)) return done(std::unexpected(lost("a wrong answer")));
    done({});
  };
}

// The network side of one connection: dials, joins, reads, redials. Lives
// on the link's queue.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(RunLoop& loop, std::shared_ptr<Outlet> outlet, NetworkRoomLinkOptions options)
      : loop_(loop), outlet_(std::move(outlet)), options_(std::move(options)) {}

  // The engine's session, once; its outlet reaches this session weakly.
  void startMedia(CallMediaOutlet outlet) {
    // Without an engine media_ stays null, and the media methods below check for that, so a room
    // that carries signalling only takes the same paths.
    if (options_.media) media_ = options_.media->makeSession(std::move(outlet));
  }
  void endMedia() {
    // Tracks are ended while the session still exists; the reset after it then destroys an engine
    // session with nothing left sending or playing.
    stopMedia();
    media_.reset();
  }

  // What the service said of one of our own tracks after a switch.
  void ownTrack(TrackSource source, const std::optional<TrackInfo>& track) {
    if (!media_) return;
    // A muted track keeps its entry here, since it still has a sid; it is just told to the engine
    // with `on` false. An unpublished track loses its entry, and sendMedia then drops units of
    // that source still on their way.
    if (track) ownTracks_[source] = track->sid;
    else ownTracks_.erase(source);
    media_->setSending(source, track ? std::optional(track->sid) : std::nullopt,
                       track && !track->muted && phase_ == Phase::joined);
  }
  void subscriptionChanged(const std::string& trackSid, bool subscribed) {
    if (media_ && !subscribed) media_->ended(trackSid);
  }
  void setVolume(const std::string& trackSid, double volume) {
    if (media_) media_->setVolume(trackSid, volume);
  }

  void sendMedia(TrackSource source, wire::MediaFrame frame) {
    // Units reach the queue some time after they were coded, so the track may be unpublished or
    // the connection redialing by now. Such units are dropped, not kept for later.
    if (phase_ != Phase::joined || !channel_ || !ownTracks_.contains(source)) return;
    std::vector<std::uint8_t> record;
    try {
      record = wire::encode(wire::ClientRecord(wire::MediaCall{source, std::move(frame)}));
    } catch (const std::invalid_argument&) {
      return;  // a unit over the limit: the subscribers' decoders ask for a keyframe
    }
    // Audio rides datagrams, where a late packet is dropped rather than
    // holding up the rest; video on the stream.
    channel_->sendEncoded(record, trackKindOf(source) == TrackKind::audio);
  }
  void wantKeyframe(const std::string& trackSid) {
    if (phase_ == Phase::joined && channel_) channel_->send(wire::KeyframeCall{trackSid});
  }
  void pauseReading(bool paused) {
    // Remembered even without a channel, because the pause belongs to the room's strand and not to
    // one connection: onJoined applies it to the next channel.
    readingPaused_ = paused;
    if (channel_) channel_->pauseReading(paused);
  }

  // Levels and losses the engine measured, turned into the service's
  // events: speakers when who speaks changes, quality when its band does.
  void audioLevel(const std::string& participantSid, float level) {
    // The level must exceed 0.01; exactly 0.01 counts as silence and takes the participant out of
    // the map.
    if (level > kSpeakingLevel) levels_[participantSid] = level;
    else levels_.erase(participantSid);
    std::vector<std::pair<float, std::string>> order;
    for (const auto& [sid, value] : levels_) order.emplace_back(value, sid);
    // Loudest first; equal levels fall back to the sid, in descending order, so the result does
    // not wobble between calls.
    std::ranges::sort(order, std::greater{});
    std::vector<std::string> speaking;
    event::ActiveSpeakersChanged changed;
    for (const auto& [value, sid] : order) {
      speaking.push_back(sid);
      changed.speakers.push_back({sid, value});
    }
    // Just the order of sids is compared. With A at 0.3 and B at 0.2, B rising to 0.25 emits
    // nothing; B rising to 0.4 turns [A, B] into [B, A] and emits both with their current levels.
    if (speaking == speaking_) return;
    speaking_ = std::move(speaking);
    outlet_->emit(std::move(changed));
  }
  void loss(const std::string& participantSid, double rate) {
    // Each bound belongs to the worse band: 0.02 is good, 0.1 is poor, 0.3 is lost. Rates of 0.05
    // and then 0.09 are both good and make one event at most.
    const auto quality = rate < 0.02   ? ConnectionQuality::excellent
                         : rate < 0.1  ? ConnectionQuality::good
                         : rate < 0.3  ? ConnectionQuality::poor
                                       : ConnectionQuality::lost;
    // The first report for a participant inserts the enum's zero value, and is compared with that.
    auto& known = qualities_[participantSid];
    if (known == quality) return;
    known = quality;
    outlet_->emit(event::ConnectionQualityChanged{participantSid, quality});
  }

  void connect(RoomAddress address, std::string token, ConnectOptions options, std::uint32_t requestId) {
    // Drops an earlier channel, its timer and its tracks first, so the new join starts from an
    // idle session with one channel at a time.
    stop();
    // Address, token and options are kept because a redial joins again with the same ones.
    address_ = std::move(address);
    token_ = std::move(token);
    options_connect_ = options;
    phase_ = Phase::joining;
    dial(requestId);
  }

  void send(const std::vector<std::uint8_t>& record, bool lossy, std::uint32_t requestId) {
    if (phase_ != Phase::joined || !channel_) {
      // The operation was registered before it was posted, so it must be completed here; otherwise
      // its caller would wait for an answer to a record that was not sent. Id 0 has no one
      // waiting.
      if (requestId != 0) outlet_->complete(requestId, std::unexpected(RoomError(RoomErrorCode::notConnected)));
      return;
    }
    channel_->sendEncoded(record, lossy);
  }

  void disconnect() {
    // The service is told of the leaving just when it has accepted the join; a dial still under
    // way is simply closed.
    if (channel_ && phase_ == Phase::joined) channel_->send(wire::LeaveCall{0});
    stop();
  }

  void stop() {
    // Idle comes first: onClosed ignores a close in this phase, and a redial timer that still
    // fires sees that it is no longer wanted.
    phase_ = Phase::idle;
    outlet_->joined = false;
    timer_.cancel();
    if (channel_) channel_->close();
    channel_.reset();
    stopMedia();
  }

 private:
  // A first connect goes idle, joining, joined. A lost channel leads from joined to redialing, and
  // from there back to joined or, when the attempts run out, to idle.
  enum class Phase : std::uint8_t { idle, joining, joined, redialing };
  struct RemoteTrack {
    std::string participantSid;
    TrackKind kind = TrackKind::video;
  };
  static constexpr float kSpeakingLevel = 0.01f;

  // Nothing is sent or played across a redial: the service forgets the
  // tracks of a client that left, and a fresh join publishes anew.
  void stopMedia() {
    if (media_) {
      // The engine hears of each own track without a sid, which means unpublished, and of each
      // remote track as ended, before the maps that name them are cleared.
      for (const auto& [source, sid] : ownTracks_) media_->setSending(source, std::nullopt, false);
      for (const auto& [sid, track] : remoteTracks_) media_->ended(sid);
    }
    ownTracks_.clear();
    remoteTracks_.clear();
    levels_.clear();
    speaking_.clear();
    qualities_.clear();
  }

  void learnTracks(const RoomSnapshot& room) {
    if (media_) {
      // The snapshot replaces what was known, so the decoders and players of the old tracks are
      // ended even when the same sid appears again below.
      for (const auto& [sid, track] : remoteTracks_) media_->ended(sid);
    }
    remoteTracks_.clear();
    for (const auto& participant : room.remotes) {
      for (const auto& track : participant.tracks) {
        remoteTracks_[track.sid] = {participant.sid.value_or(""), track.kind};
      }
    }
  }

  void trackGone(const std::string& trackSid) {
    // The erase count makes this safe to repeat: a track that was already removed, or was not
    // known, does not reach the engine a second time.
    if (remoteTracks_.erase(trackSid) > 0 && media_) media_->ended(trackSid);
  }

  void onMedia(wire::TrackMedia media) {
    const auto found = remoteTracks_.find(media.trackSid);
    // A unit can still arrive for a track that has just gone. Without an entry there is no
    // participant or kind to give the engine, so it is dropped.
    if (!media_ || found == remoteTracks_.end()) return;
    media_->received(media.trackSid, found->second.participantSid, found->second.kind, std::move(media.frame));
  }

  void followTracks(const RoomEvent& event) {
    if (const auto* published = std::get_if<event::TrackPublished>(&event)) {
      remoteTracks_[published->track.sid] = {published->participantSid, published->track.kind};
    } else if (const auto* unpublished = std::get_if<event::TrackUnpublished>(&event)) {
      trackGone(unpublished->trackSid);
    } else if (const auto* left = std::get_if<event::ParticipantLeft>(&event)) {
      std::vector<std::string> gone;
      // The sids are collected before they are removed, because trackGone erases from
      // remoteTracks_ and would invalidate the iterator of this loop.
      for (const auto& [sid, track] : remoteTracks_) {
        if (track.participantSid == left->sid) gone.push_back(sid);
      }
      for (const auto& sid : gone) trackGone(sid);
      levels_.erase(left->sid);
      qualities_.erase(left->sid);
    } else if (const auto* resumed = std::get_if<event::Reconnected>(&event)) {
      learnTracks(resumed->room);
    }
  }

  void dial(std::uint32_t requestId) {
    joinRequestId_ = requestId;
    // The channel and the timer hold the session weakly: the session owns the channel, so a strong
    // reference in its callbacks would keep both alive in a cycle.
    const std::weak_ptr<Session> weak = weak_from_this();
    auto channel = RoomChannel::open(loop_, address_,
                                     {.ready = {},
                                      .record =
                                          [weak](wire::ServiceRecord record) {
                                            if (const auto self = weak.lock()) self->onRecord(std::move(record));
                                          },
                                      .closed =
                                          [weak](std::string reason) {
                                            if (const auto self = weak.lock()) self->onClosed(std::move(reason));
                                          }},
                                     options_.receiveWindowBytes, options_.maximumReceiveWindowBytes);
    if (!channel) {
      // Told after this call returns, as a failed handshake would be.
      loop_.post([weak, reason = channel.error()] {
        if (const auto self = weak.lock()) self->onClosed(reason);
      });
      return;
    }
    channel_ = std::move(*channel);
    channel_->send(wire::JoinCall{requestId, token_, options_connect_});
    // One deadline covers the dial, the handshake and the join answer. On expiry the channel is
    // closed and onClosed decides by phase: a first join fails, a redial spends its attempt.
    timer_ = loop_.after(options_.joinTimeout, [weak] {
      const auto self = weak.lock();
      if (self && (self->phase_ == Phase::joining || self->phase_ == Phase::redialing)) {
        if (self->channel_) self->channel_->close();
        self->channel_.reset();
        self->onClosed("no answer to the join in time");
      }
    });
  }

  void onRecord(wire::ServiceRecord record) {
    // Join answers are matched by joinRequestId_ before anything else, as a redial's id has no
    // entry in the outlet and complete() would ignore it. An error with another id falls through
    // to the operation that asked.
    if (auto* joined = std::get_if<wire::JoinedAnswer>(&record); joined && joined->requestId == joinRequestId_) {
      onJoined(std::move(*joined));
      return;
    }
    if (auto* error = std::get_if<wire::ErrorAnswer>(&record); error && error->requestId == joinRequestId_) {
      onJoinRefused(RoomError(error->code, error->message));
      return;
    }
    if (auto* event = std::get_if<RoomEvent>(&record)) {
      onEvent(std::move(*event));
      return;
    }
    if (auto* media = std::get_if<wire::TrackMedia>(&record)) {
      onMedia(std::move(*media));
      return;
    }
    if (const auto* request = std::get_if<wire::KeyframeRequest>(&record)) {
      if (media_) media_->keyframeRequested(request->source);
      return;
    }
    // Records without a requestId yield 0, an id that expect() does not give out, so complete()
    // drops them. The id is read before the record is moved from.
    const std::uint32_t id = std::visit(
        [](const auto& answer) -> std::uint32_t {
          if constexpr (requires { answer.requestId; }) {
            return answer.requestId;
          } else {
            return 0;
          }
        },
        record);
    outlet_->complete(id, std::move(record));
  }

  void onJoined(wire::JoinedAnswer answer) {
    timer_.cancel();
    // Read before phase_ is overwritten: it decides below whether the room sees a Reconnected
    // event or the completion of its connect.
    const bool redial = phase_ == Phase::redialing;
    phase_ = Phase::joined;
    attempt_ = 0;
    // The service's limit is held between 1 byte and 16 MiB (16 << 20 = 16777216). An announced 0
    // becomes 1, and 20 MiB becomes 16 MiB.
    const std::size_t limit = std::clamp<std::size_t>(answer.maximumDataPayloadBytes, 1, 16u << 20);
    channel_->setMaximumPayloadBytes(limit);
    outlet_->maximumPayloadBytes = limit;
    outlet_->canPublishData = answer.room.local.permissions.canPublishData;
    outlet_->joined = true;
    learnTracks(answer.room);
    if (readingPaused_) channel_->pauseReading(true);
    if (redial) {
      outlet_->emit(event::Reconnected{std::move(answer.room)});
    } else {
      outlet_->complete(answer.requestId, wire::ServiceRecord(std::move(answer)));
    }
  }

  void onJoinRefused(RoomError error) {
    timer_.cancel();
    // A refusal ends a first join at once, but during a redial it goes the way of a closed
    // channel, with the delay and the attempt count.
    if (phase_ == Phase::redialing) {
      // A service that was restarted may not know the grant again yet (its
      // own service registers it anew): one attempt spent.
      if (channel_) channel_->close();
      channel_.reset();
      redialOrGiveUp(error.what());
      return;
    }
    const std::uint32_t id = joinRequestId_;
    stop();
    outlet_->complete(id, std::unexpected(error));
  }

  void onEvent(RoomEvent event) {
    if (const auto* updated = std::get_if<event::ParticipantUpdated>(&event); updated && updated->local) {
      outlet_->canPublishData = updated->participant.permissions.canPublishData;
    }
    if (const auto* resumed = std::get_if<event::Reconnected>(&event)) {
      outlet_->canPublishData = resumed->room.local.permissions.canPublishData;
    }
    // The tracks are updated before the event is emitted, since emit moves it away, and so that
    // media for a new track is known by the time the room hears of it.
    followTracks(event);
    const bool ends = std::holds_alternative<event::Disconnected>(event);
    if (ends) {
      // The service ended this client: nothing to redial.
      stop();
      // Waiting operations fail first and the Disconnected event follows, so the sink hears of the
      // end after each of them has its result.
      outlet_->failAll(RoomError(RoomErrorCode::notConnected, "the room disconnected"));
    }
    outlet_->emit(std::move(event));
  }

  void onClosed(std::string reason) {
    channel_.reset();
    switch (phase_) {
      case Phase::idle: return;
      case Phase::joining: {
        const std::uint32_t id = joinRequestId_;
        stop();
        outlet_->complete(id, std::unexpected(lost(reason)));
        return;
      }
      // Operations that were waiting are failed, not sent again: whether the service carried them
      // out before the loss is unknown here. The room hears Reconnecting after that, and the
      // attempt count starts anew.
      case Phase::joined:
        stopMedia();
        outlet_->joined = false;
        outlet_->failAll(lost(reason));
        outlet_->emit(event::Reconnecting{});
        phase_ = Phase::redialing;
        attempt_ = 0;
        redialOrGiveUp(reason);
        return;
      case Phase::redialing: redialOrGiveUp(reason); return;
    }
  }

  void redialOrGiveUp(const std::string& reason) {
    timer_.cancel();
    // With reconnectAttempts at 3, attempt_ passes 0, 1 and 2, and the fourth call gives up with
    // Disconnected. At 0 a lost connection ends at once.
    if (attempt_ >= options_connect_.reconnectAttempts) {
      stop();
      outlet_->emit(event::Disconnected{lost(reason)});
      return;
    }
    // Doubles per attempt up to the maximum. With a first delay of 100 ms and a maximum of 1 s the
    // waits are 100, 200, 400, 800 and then 1000 ms; the loop stops doubling at the maximum, so
    // many attempts cannot overflow it.
    auto delay = options_.firstReconnectDelay;
    for (int i = 0; i < attempt_ && delay < options_.maximumReconnectDelay; ++i) delay *= 2;
    delay = std::min(delay, options_.maximumReconnectDelay);
    ++attempt_;
    timer_ = loop_.after(delay, [weak = weak_from_this()] {
      const auto self = weak.lock();
      if (!self || self->phase_ != Phase::redialing) return;
      // The top bit marks redials: the first gets 0x80000001, where the room's own ids count up
      // from 1.
      self->dial(self->nextRedialId_++ | 0x80000000u);
    });
  }

  RunLoop& loop_;
  std::shared_ptr<Outlet> outlet_;
  NetworkRoomLinkOptions options_;
  RoomAddress address_;
  std::string token_;
  ConnectOptions options_connect_;
  Phase phase_ = Phase::idle;
  std::shared_ptr<RoomChannel> channel_;
  std::uint32_t joinRequestId_ = 0;
  std::uint32_t nextRedialId_ = 1;  // with the top bit set: apart from the room's own requests
  int attempt_ = 0;
  TimerHandle timer_;
  std::unique_ptr<CallMediaSession> media_;
  std::map<TrackSource, std::string> ownTracks_;
  std::map<std::string, RemoteTrack> remoteTracks_;
  std::map<std::string, float> levels_;
  std::vector<std::string> speaking_;
  std::map<std::string, ConnectionQuality> qualities_;
  bool readingPaused_ = false;
};

// Pictures handed to the room's strand and not yet delivered there. Past
// the high mark the connection stops reading; once the strand is down to
// the low mark it reads again.
struct PictureGate {
  static constexpr int kHigh = 4;
  static constexpr int kLow = 1;
  std::atomic<int> inFlight{0};
};

class NetworkConnection final : public RoomConnection {
 public:
  // session_ is built from *queue_ and outlet_, which works because members are initialised in the
  // order they are declared; keep queue_ and outlet_ above session_.
  NetworkConnection(std::shared_ptr<SerialQueue> queue, NetworkRoomLinkOptions options, RunLoop& strand)
      : queue_(std::move(queue)), strand_(strand), session_(std::make_shared<Session>(*queue_, outlet_, options)) {
    if (!options.media) return;
    // The engine's session is made on the queue, as all its calls come from there. This post
    // precedes any from connect(), so media_ is set before the first join.
    queue_->post([session = session_, outlet = mediaOutlet()]() mutable { session->startMedia(std::move(outlet)); });
  }

  ~NetworkConnection() override {
    // Completions are taken out under the lock but called after it is released. With alive false
    // and the sink cleared, a late answer, event or picture from another thread does nothing.
    std::map<std::uint32_t, Pending> waiting;
    {
      const std::lock_guard lock(outlet_->mutex);
      outlet_->alive = false;
      outlet_->sink = nullptr;
      waiting = std::exchange(outlet_->pending, {});
    }
    for (auto& [id, done] : waiting) done(std::unexpected(RoomError(RoomErrorCode::cancelled, "the room went away")));
    // The task holds the session strongly, so it lives until it has left the service and its media
    // has stopped, after this object is gone.
    queue_->post([session = session_] {
      session->disconnect();
      session->endMedia();
    });
  }

  void setEventSink(RoomEventSink sink) override {
    const std::lock_guard lock(outlet_->mutex);
    outlet_->sink = std::move(sink);
  }

  void connect(const std::string& url, const std::string& token, const ConnectOptions& options,
               RoomCompletion<RoomSnapshot> done) override {
    auto address = parseRoomUrl(url);
    if (!address) {
      done(std::unexpected(
          RoomError(RoomErrorCode::connectionLost, "cannot connect to \"" + url + "\": " + address.error())));
      return;
    }
    const std::uint32_t id = outlet_->expect([done = std::move(done)](Answer answer) mutable {
      if (!answer) return done(std::unexpected(answer.error()));
      if (auto error = errorOf(*answer)) return done(std::unexpected(*error));
      auto* joined = std::get_if<wire::JoinedAnswer>(&*answer);
      if (!joined) return done(std::unexpected(lost("a wrong answer")));
      done(std::move(joined->room));
    });
    queue_->post([session = session_, address = std::move(*address), token, options, id]() mutable {
      session->connect(std::move(address), std::move(token), options, id);
    });
  }

  void disconnect(RoomCompletion<void> done) override {
    queue_->post([session = session_] { session->disconnect(); });
    // Set here as well as on the queue, so that a publishData right after this call is refused
    // without waiting for the queue.
    outlet_->joined = false;
    outlet_->failAll(RoomError(RoomErrorCode::notConnected, "the room disconnected"));
    done({});
  }

  void publishData(OutgoingData data, RoomCompletion<void> done) override {
    if (!outlet_->joined) return done(std::unexpected(RoomError(RoomErrorCode::notConnected)));
    // A payload of exactly the maximum passes; one byte more is refused here and costs no
    // encoding.
    if (data.payload && data.payload->size() > outlet_->maximumPayloadBytes) {
      return done(std::unexpected(RoomError(RoomErrorCode::payloadTooLarge)));
    }
    if (!data.options.reliable) {
      // Lossy data has no answer when it rides a datagram: the rights the
      // service gave are checked here, and what the network loses is lost.
      if (!outlet_->canPublishData) return done(std::unexpected(RoomError(RoomErrorCode::notPermitted)));
      wire::PublishCall call{0, std::move(data)};
      auto record = encoded(call);
      if (!record) return done(std::unexpected(record.error()));
      // Small lossy records go as datagrams and are reported done once posted. Larger ones take
      // their data back from the call and continue below like reliable data, over the stream and
      // with an answer from the service.
      if (record->size() <= wire::kMaxDatagramRecordBytes) {
        postEncoded(std::move(*record), true, 0);
        return done({});
      }
      data = std::move(call.data);
    }
    Pending pending;
    voidAnswer(std::move(done), pending);
    const std::uint32_t id = outlet_->expect(std::move(pending));
    post(wire::PublishCall{id, std::move(data)}, false, id);
  }

  void setTrackEnabled(TrackSource source, bool enabled, RoomCompletion<std::optional<TrackInfo>> done) override {
    // The completion outlives this call and may outlive the connection, so it holds the session
    // weakly and the queue by its own reference.
    const std::uint32_t id = outlet_->expect([done = std::move(done), source, queue = queue_,
                                              weak = std::weak_ptr<Session>(session_)](Answer answer) mutable {
      if (!answer) return done(std::unexpected(answer.error()));
      if (auto error = errorOf(*answer)) return done(std::unexpected(*error));
      auto* track = std::get_if<wire::TrackAnswer>(&*answer);
      if (!track) return done(std::unexpected(lost("a wrong answer")));
      // Answers are completed under the outlet's lock, which the media's
      // own threads take too: the media hears of it after.
      queue->post([weak, source, info = track->track] {
        if (const auto alive = weak.lock()) alive->ownTrack(source, info);
      });
      done(std::move(track->track));
    });
    post(wire::SwitchCall{id, source, enabled}, false, id);
  }

  void updateLocalParticipant(std::optional<std::string> name, std::optional<ParticipantAttributes> attributes,
                              RoomCompletion<void> done) override {
    Pending pending;
    voidAnswer(std::move(done), pending);
    const std::uint32_t id = outlet_->expect(std::move(pending));
    post(wire::UpdateCall{id, std::move(name), std::move(attributes)}, false, id);
  }

  void setSubscribed(const std::string& trackSid, bool subscribed, RoomCompletion<void> done) override {
    Pending pending;
    voidAnswer(
        [done = std::move(done), trackSid, subscribed, queue = queue_, weak = std::weak_ptr<Session>(session_)](
            RoomResult<void> result) mutable {
          // The engine is told after the service has agreed; a refused unsubscribe leaves the
          // track playing.
          if (result) {
            queue->post([weak, trackSid, subscribed] {
              if (const auto alive = weak.lock()) alive->subscriptionChanged(trackSid, subscribed);
            });
          }
          done(std::move(result));
        },
        pending);
    const std::uint32_t id = outlet_->expect(std::move(pending));
    post(wire::SubscribeCall{id, trackSid, subscribed}, false, id);
  }

  void setVolume(const std::string& trackSid, double volume) override {
    // NaN, infinity and negative volumes are ignored. Valid ones go both to the engine, which
    // changes what is heard, and to the service, with no answer awaited.
    if (!std::isfinite(volume) || volume < 0) return;
    queue_->post([session = session_, trackSid, volume] { session->setVolume(trackSid, volume); });
    post(wire::VolumeCall{trackSid, volume}, false, 0);
  }

  std::size_t maximumDataPayloadBytes() const override { return outlet_->maximumPayloadBytes; }

 private:
  // Encoded here, so that a value past the records' limits fails its own
  // operation instead of reaching the network side.
  static RoomResult<std::vector<std::uint8_t>> encoded(const wire::ClientRecord& record) {
    try {
      return wire::encode(record);
    } catch (const std::invalid_argument& error) {
      return std::unexpected(RoomError(RoomErrorCode::invalidText, error.what()));
    }
  }

  void post(const wire::ClientRecord& record, bool lossy, std::uint32_t requestId) {
    auto bytes = encoded(record);
    if (!bytes) {
      // The failure completes the operation on the calling thread, so `done` runs before the
      // room's method returns.
      if (requestId != 0) outlet_->complete(requestId, std::unexpected(bytes.error()));
      return;
    }
    postEncoded(std::move(*bytes), lossy, requestId);
  }

  void postEncoded(std::vector<std::uint8_t> record, bool lossy, std::uint32_t requestId) {
    queue_->post([session = session_, record = std::move(record), lossy, requestId] {
      session->send(record, lossy, requestId);
    });
  }

  // The engine's way back: everything it hands over goes to the link's
  // queue, pictures to the room's strand through the gate.
  CallMediaOutlet mediaOutlet() {
    // Weak, because the session owns the engine's session, which owns this outlet; a strong
    // reference would close a cycle.
    const std::weak_ptr<Session> weak = session_;
    const auto queue = queue_;
    const auto outlet = outlet_;
    const auto gate = std::make_shared<PictureGate>();
    // A plain pointer, used just under the outlet's mutex while alive is true. The destructor
    // clears alive under the same mutex, so the strand must live as long as the connection, and no
    // longer.
    RunLoop* strand = &strand_;
    CallMediaOutlet media;
    media.send = [weak, queue](TrackSource source, wire::MediaFrame frame) {
      queue->post([weak, source, frame = std::move(frame)]() mutable {
        if (const auto self = weak.lock()) self->sendMedia(source, std::move(frame));
      });
    };
    media.wantKeyframe = [weak, queue](const std::string& trackSid) {
      queue->post([weak, trackSid] {
        if (const auto self = weak.lock()) self->wantKeyframe(trackSid);
      });
    };
    media.audioLevel = [weak, queue](const std::string& participantSid, float level) {
      queue->post([weak, participantSid, level] {
        if (const auto self = weak.lock()) self->audioLevel(participantSid, level);
      });
    };
    media.loss = [weak, queue](const std::string& participantSid, double rate) {
      queue->post([weak, participantSid, rate] {
        if (const auto self = weak.lock()) self->loss(participantSid, rate);
      });
    };
    media.picture = [weak, queue, outlet, gate, strand](const std::string& trackSid,
                                                        std::shared_ptr<PixelBuffer> picture) {
      const std::lock_guard lock(outlet->mutex);
      if (!outlet->alive || !outlet->sink || !picture) return;
      outlet->sink(event::VideoFrameReceived{trackSid, std::move(picture)});
      // Posted behind the picture: it runs once the strand has delivered it.
      if (gate->inFlight.fetch_add(1) + 1 == PictureGate::kHigh) {
        queue->post([weak] {
          if (const auto self = weak.lock()) self->pauseReading(true);
        });
      }
      strand->post([weak, queue, gate] {
        if (gate->inFlight.fetch_sub(1) - 1 != PictureGate::kLow) return;
        queue->post([weak] {
          if (const auto self = weak.lock()) self->pauseReading(false);
        });
      });
    };
    return media;
  }

  std::shared_ptr<SerialQueue> queue_;
  RunLoop& strand_;
  std::shared_ptr<Outlet> outlet_ = std::make_shared<Outlet>();
  std::shared_ptr<Session> session_;
};

}  // namespace

NetworkRoomLink::NetworkRoomLink(NetworkRoomLinkOptions options)
    : options_(options), queue_(std::make_shared<SerialQueue>("qel.room.network", "qel-room-net")) {}

// Rooms already gone may still be leaving the service on the queue, their
// media stopping (sources joined, players closed): the link waits for that,
// so that nothing of theirs runs after it. The queue itself may live on a
// little, held by the media's own callbacks until those end.
NetworkRoomLink::~NetworkRoomLink() { queue_->sync([] {}); }

// Connections of one link share its queue, so their sessions run one task at a time, while each
// has its own outlet, channel and media session.
std::unique_ptr<RoomConnection> NetworkRoomLink::makeConnection(RunLoop& strand) {
  return std::make_unique<NetworkConnection>(queue_, options_, strand);
}

}  // namespace qel::platform::room
