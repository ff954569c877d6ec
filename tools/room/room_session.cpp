/*
 * Carries one client from connection to close: bytes from its stream, and datagrams once it has
 * joined, are decoded into calls, checked against the client's phase and put to the shared rules.
 * Events come back through Port, wait in a locked queue and are written on the loop, ahead of any
 * later answer. The phase goes from unjoined to joined, back to unjoined on a leave or when the
 * rules disconnect the client, and finally to ended. A clientId_ of 0 stands for no client in the
 * rules. start() must follow construction, as it installs the handlers.
 */
#include "room/room_session.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

#include "room/room_server_core.hpp"

namespace qel::room_server {

namespace wire = platform::room::wire;
using platform::room::RoomError;
using platform::room::RoomErrorCode;
using platform::room::RoomEvent;

namespace {

// Set while a lossy publish is in the rules: the data events it produces go
// out as datagrams. The rules deliver on the caller's thread, inside the
// call.
thread_local bool publishingLossy = false;

// Compares without returning early, so the time taken does not tell how
// much of a guess was right.
bool sameSecret(const std::string& given, const std::string& expected) {
  const std::size_t length = std::max(given.size(), expected.size());
  // Unequal lengths count as a difference from the start. Without this, "ab" and "ab" followed by
  // a zero byte would match, since the shorter one is read as zeros past its end.
  unsigned difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < length; ++i) {
    const auto a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    const auto b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    difference |= static_cast<unsigned>(a ^ b);
  }
  return difference == 0;
}

constexpr std::size_t kReadChunkBytes = 64u << 10;
// How often a subscriber waiting for a keyframe has one asked for.
constexpr auto kKeyframeAskInterval = std::chrono::milliseconds(500);

}  // namespace

// The rules' way to this session; deliver() runs with the rules' lock held,
// so it only queues.
struct RoomSession::Port final : platform::room::LoopbackClientPort {
  explicit Port(std::weak_ptr<RoomSession> session) : session(std::move(session)) {}
  void deliver(RoomEvent event) override {
    // Decided here, while the publish is still on this thread's stack: by the time the loop
    // flushes the event, publishingLossy is false again.
    const bool lossy = publishingLossy && std::holds_alternative<platform::room::event::DataReceived>(event);
    if (const auto strong = session.lock()) strong->deliver(std::move(event), lossy);
  }
  std::weak_ptr<RoomSession> session;
};

RoomSession::RoomSession(std::shared_ptr<RoomServerCore> core,
                         std::shared_ptr<platform::quic::QuicConnection> connection)
    : core_(std::move(core)),
      connection_(std::move(connection)),
      maximumPayloadBytes_(core_->rules().maximumDataPayloadBytes()),
      records_(wire::kMaxUnjoinedRecordBytes) {
  peer_ = connection_->path().remote.toString();
  publishes_.emplace(core_->loop(), [this] { return core_->rules().takePublishFault(clientId_); });
  switches_.emplace(core_->loop(), [this] { return core_->rules().takeSwitchFault(clientId_); });
}

RoomSession::~RoomSession() = default;

void RoomSession::start() {
  core_->count([](RoomServerCounters& c) { ++c.connections; });
  // The handlers below hold the session weakly, so they do not keep it alive. This cannot move
  // into the constructor, where weak_from_this() is still empty.
  const std::weak_ptr<RoomSession> weak = weak_from_this();
  connection_->setStateHandler([weak](platform::quic::QuicConnectionState state, const auto&) {
    if (const auto self = weak.lock()) self->onState(state);
  });
  connection_->setNewStreamHandler([weak](std::shared_ptr<platform::quic::QuicStream> stream) {
    if (const auto self = weak.lock()) self->onStream(std::move(stream));
  });
  joinTimer_ = core_->loop().after(core_->options().joinTimeout, [weak] {
    const auto self = weak.lock();
    if (self && self->phase_ == Phase::unjoined) self->close("no join in time");
  });
}

void RoomSession::close(std::string_view reason) {
  if (phase_ == Phase::ended) return;
  core_->log()->info("room client {} closed: {}", peer_, reason);
  connection_->close(0, reason);
  end();
}

void RoomSession::onState(platform::quic::QuicConnectionState state) {
  using platform::quic::QuicConnectionState;
  if (state == QuicConnectionState::failed || state == QuicConnectionState::cancelled) end();
}

void RoomSession::onStream(std::shared_ptr<platform::quic::QuicStream> stream) {
  if (phase_ == Phase::ended) return;
  if (stream_ || !stream->isBidirectional()) {
    close("one bidirectional stream per client");
    return;
  }
  stream_ = std::move(stream);
  readMore();
}

// Reads until a receive is outstanding; a receive that completes at once
// loops here instead of nesting.
void RoomSession::readMore() {
  // Reached when a receive completes inside the call below: onReceived() comes back here, notes
  // that more is wanted and returns, and the loop in the outer call issues the next receive. Ten
  // receives completing at once thus take ten turns, not ten nested calls.
  if (reading_) {
    readAgain_ = true;
    return;
  }
  reading_ = true;
  do {
    readAgain_ = false;
    if (phase_ == Phase::ended || !stream_) break;
    const std::weak_ptr<RoomSession> weak = weak_from_this();
    stream_->receive(1, kReadChunkBytes, [weak](auto received) {
      if (const auto self = weak.lock()) self->onReceived(std::move(received));
    });
  } while (readAgain_);
  reading_ = false;
}

void RoomSession::onReceived(std::expected<platform::quic::QuicReceived, platform::quic::QuicError> received) {
  if (phase_ == Phase::ended) return;
  if (!received) {
    // A client that went away ends here too: nothing to tell it.
    if (connection_->state() != platform::quic::QuicConnectionState::ready) {
      core_->log()->debug("room client {} left: {}", peer_, received.error().description());
      end();
      return;
    }
    close("stream ended: " + received.error().description());
    return;
  }
  records_.append(received->bytes);
  // One receive may hold several records or part of one. The phase is tested each turn because
  // handling a record can close the session; an empty result from next() means the rest has not
  // arrived yet.
  while (phase_ != Phase::ended) {
    auto record = records_.next();
    if (!record) {
      core_->count([](RoomServerCounters& c) { ++c.closedForBadRecords; });
      close(record.error().reason);
      return;
    }
    if (!*record) break;
    auto decoded = wire::decodeClientRecord(**record, maximumPayloadBytes_);
    if (!decoded) {
      core_->count([](RoomServerCounters& c) { ++c.closedForBadRecords; });
      close(decoded.error().reason);
      return;
    }
    // The join itself counts, and a leave does not reset the count. With the default of 16,
    // sixteen records are handled while unjoined and the seventeenth closes the client.
    if (phase_ == Phase::unjoined && ++unjoinedRecords_ > core_->options().maximumUnjoinedRecords) {
      core_->count([](RoomServerCounters& c) { ++c.closedForBadRecords; });
      close("too many records before a join");
      return;
    }
    handle(std::move(*decoded));
  }
  if (phase_ == Phase::ended) return;
  // Looked at last, so records that arrived together with the end of the stream are still handled.
  if (received->fin) {
    close("the client finished its stream");
    return;
  }
  readMore();
}

void RoomSession::readDatagrams() {
  const std::weak_ptr<RoomSession> weak = weak_from_this();
  connection_->receiveDatagram([weak](std::expected<platform::quic::QuicDatagram, platform::quic::QuicError> datagram) {
    const auto self = weak.lock();
    if (!self || !datagram || self->phase_ == Phase::ended) return;
    auto decoded = wire::decodeClientRecord(*datagram, self->maximumPayloadBytes_);
    if (auto* media = decoded ? std::get_if<wire::MediaCall>(&*decoded) : nullptr) {
      self->handle(std::move(*media));
      // The next receive is posted, not made from inside this callback, so datagrams already
      // waiting do not nest calls. A client that has left by then is not read again from here.
      self->core_->loop().post([weak] {
        if (const auto again = weak.lock(); again && again->phase_ == Phase::joined) again->readDatagrams();
      });
      return;
    }
    auto* publish = decoded ? std::get_if<wire::PublishCall>(&*decoded) : nullptr;
    // Only lossy data and call audio travel this way; anything else is a
    // client that does not follow the protocol.
    if (!publish || publish->data.options.reliable) {
      self->core_->count([](RoomServerCounters& c) { ++c.closedForBadRecords; });
      self->close(decoded ? "a datagram that is not lossy data" : decoded.error().reason);
      return;
    }
    // No request id: a datagram is not answered, whether the rules take it or refuse it.
    self->publish(std::move(publish->data), std::nullopt);
    self->core_->loop().post([weak] {
      if (const auto again = weak.lock(); again && again->phase_ == Phase::joined) again->readDatagrams();
    });
  });
}

void RoomSession::end() {
  if (phase_ == Phase::ended) return;
  leaveRules();
  // Set before the queues are failed: a waiting call sees the phase and returns without trying to
  // answer.
  phase_ = Phase::ended;
  joinTimer_.cancel();
  publishes_->failAll(RoomError(RoomErrorCode::connectionLost));
  switches_->failAll(RoomError(RoomErrorCode::connectionLost));
  // Last, as it gives up the core's reference; the core releases it from a later loop task, so
  // this frame can finish.
  core_->forget(*this);
}

void RoomSession::leaveRules() {
  // Cut off first, so events that the leave itself causes do not come back to this client. A
  // second run does nothing to the rules, because port_ is null and clientId_ is 0 by then.
  if (port_) port_->session.reset();
  port_.reset();
  if (clientId_ != 0) core_->left(clientId_);
  waitingForKeyframe_.clear();
  if (clientId_ != 0) core_->rules().leave(clientId_);
  clientId_ = 0;
}

void RoomSession::handle(wire::ClientRecord record) {
  std::visit([this](auto&& call) { handle(std::move(call)); }, std::move(record));
}

void RoomSession::handle(wire::JoinCall call) {
  if (phase_ == Phase::joined) {
    refuse(call.requestId, RoomError(RoomErrorCode::alreadyConnected));
    return;
  }
  // The rules take the port with the join, so it has to exist first. Events delivered through it
  // during join() wait in the queue until the answer below flushes them.
  port_ = std::make_shared<Port>(weak_from_this());
  auto joined = core_->rules().join(call.token, call.options, port_, core_->loop().clocks().wallNow());
  if (!joined) {
    port_.reset();
    core_->count([](RoomServerCounters& c) { ++c.joinsRefused; });
    core_->log()->info("room client {}: join refused ({})", peer_, joined.error().what());
    refuse(call.requestId, joined.error());
    // Refused joins and refused admin calls share this count: with the default of 8, five bad
    // tokens and three bad secrets close the client on the eighth refusal, after its answer was
    // written.
    if (++refusedJoins_ >= core_->options().maximumRefusedJoins) close("too many refused calls");
    return;
  }
  clientId_ = joined->clientId;
  core_->joined(clientId_, shared_from_this());
  phase_ = Phase::joined;
  identity_ = joined->room.local.identity.value_or("");
  joinTimer_.cancel();
  // Only a granted join gets here: the connection leaves its provisional limits, and the record
  // limit grows to fit a full payload.
  connection_->admit();
  records_.setLimit(wire::maximumRecordBytes(maximumPayloadBytes_));
  core_->count([](RoomServerCounters& c) { ++c.joined; });
  core_->log()->info("room client {} joined {} as {}", peer_, joined->room.name.value_or("?"), identity_);
  answer(wire::JoinedAnswer{call.requestId, static_cast<std::uint32_t>(maximumPayloadBytes_), std::move(joined->room)});
  readDatagrams();
}

bool RoomSession::admitAdminCall(std::uint32_t requestId, const std::string& given) {
  const auto& secret = core_->options().adminSecret;
  // Three things must hold: the client has not joined, a secret is configured, and the given one
  // matches. Each failure gets the same answer, which does not say which it was. On false the
  // refusal is already sent, and callers just return.
  if (phase_ == Phase::unjoined && secret && sameSecret(given, *secret)) return true;
  core_->count([](RoomServerCounters& c) { ++c.adminRefused; });
  core_->log()->warn("room client {}: admin call refused", peer_);
  refuse(requestId, RoomError(RoomErrorCode::notPermitted, "admin call refused"));
  if (++refusedJoins_ >= core_->options().maximumRefusedJoins) close("too many refused calls");
  return false;
}

void RoomSession::handle(wire::GrantCall call) {
  if (!admitAdminCall(call.requestId, call.secret)) return;
  try {
    auto& rules = core_->rules();
    if (!rules.hasRoom(call.grant.room)) rules.createRoom(call.grant.room);
    // Copied for the log line, because the grant is moved into the rules first.
    const std::string room = call.grant.room;
    const std::string identity = call.grant.identity;
    rules.registerGrant(call.token, std::move(call.grant));
    core_->count([](RoomServerCounters& c) { ++c.adminAccepted; });
    core_->log()->info("room grant registered for {} in {}", identity, room);
    answer(wire::DoneAnswer{call.requestId});
  } catch (const std::invalid_argument& error) {
    refuse(call.requestId, RoomError(RoomErrorCode::invalidText, error.what()));
  }
}

// The service speaks in the room as the room itself: its participants get
// the message with no sender, which is how they tell it from a peer's.
void RoomSession::handle(wire::ServerDataCall call) {
  if (!admitAdminCall(call.requestId, call.secret)) return;
  auto& rules = core_->rules();
  // The name stays out of the answer: the caller may log it, and a room's
  // name can be a secret of the service's.
  if (!rules.hasRoom(call.room)) {
    refuse(call.requestId, RoomError(RoomErrorCode::unknownRoom, "no such room"));
    return;
  }
  try {
    rules.sendData(call.room, std::vector<std::uint8_t>(call.payload->begin(), call.payload->end()), call.topic);
  } catch (const std::invalid_argument& error) {
    refuse(call.requestId, RoomError(RoomErrorCode::publishFailed, error.what()));
    return;
  }
  core_->count([](RoomServerCounters& c) { ++c.adminAccepted; });
  core_->log()->debug("room data sent by the service into {} on {}", call.room, call.topic);
  answer(wire::DoneAnswer{call.requestId});
}

void RoomSession::handle(wire::PublishCall call) { publish(std::move(call.data), call.requestId); }

void RoomSession::publish(platform::room::OutgoingData data, std::optional<std::uint32_t> requestId) {
  if (phase_ != Phase::joined) {
    if (requestId) refuse(*requestId, RoomError(RoomErrorCode::notConnected));
    return;
  }
  // With the default of 1024, a call that finds 1023 waiting is still queued, and one that finds
  // 1024 closes the client instead of being refused.
  if (publishes_->waiting() >= core_->options().maximumWaitingCalls) {
    close("too many calls waiting");
    return;
  }
  publishes_->push([this, data = std::move(data), requestId](const std::optional<RoomError>& failure) {
    if (phase_ == Phase::ended) return;
    std::optional<RoomError> error = failure;
    if (!error) {
      // Up only for the length of this call, in which the rules hand the data to the receivers'
      // ports. Left set, it would mark later reliable data from this thread as lossy.
      publishingLossy = !data.options.reliable;
      auto result = core_->rules().publishData(clientId_, data);
      publishingLossy = false;
      if (!result) error = result.error();
    }
    if (!requestId) return;
    if (error) {
      refuse(*requestId, *error);
    } else {
      answer(wire::DoneAnswer{*requestId});
    }
  });
}

void RoomSession::handle(wire::SwitchCall call) {
  if (phase_ != Phase::joined) {
    refuse(call.requestId, RoomError(RoomErrorCode::notConnected));
    return;
  }
  // Switches have a queue of their own, so a publish that is held back does not delay them, and
  // the limit applies to each queue separately.
  if (switches_->waiting() >= core_->options().maximumWaitingCalls) {
    close("too many calls waiting");
    return;
  }
  switches_->push([this, call](const std::optional<RoomError>& failure) {
    if (phase_ == Phase::ended) return;
    if (failure) {
      refuse(call.requestId, *failure);
      return;
    }
    auto result = core_->rules().setTrackEnabled(clientId_, call.source, call.enabled);
    if (!result) {
      refuse(call.requestId, result.error());
    } else {
      answer(wire::TrackAnswer{call.requestId, std::move(*result)});
    }
  });
}

void RoomSession::handle(wire::UpdateCall call) {
  if (phase_ != Phase::joined) {
    refuse(call.requestId, RoomError(RoomErrorCode::notConnected));
    return;
  }
  auto result = core_->rules().updateParticipant(clientId_, std::move(call.name), std::move(call.attributes));
  if (!result) {
    refuse(call.requestId, result.error());
  } else {
    answer(wire::DoneAnswer{call.requestId});
  }
}

void RoomSession::handle(wire::SubscribeCall call) {
  if (phase_ != Phase::joined) {
    refuse(call.requestId, RoomError(RoomErrorCode::notConnected));
    return;
  }
  auto result = core_->rules().setSubscribed(clientId_, call.trackSid, call.subscribed);
  if (!result) {
    refuse(call.requestId, result.error());
  } else {
    answer(wire::DoneAnswer{call.requestId});
  }
}

void RoomSession::handle(wire::VolumeCall call) {
  if (phase_ == Phase::joined) core_->rules().setVolume(clientId_, call.trackSid, call.volume);
}

void RoomSession::handle(wire::LeaveCall call) {
  leaveRules();
  if (phase_ == Phase::joined) phase_ = Phase::unjoined;
  // The phase is unjoined here, not ended, so waiting calls are answered with this error ahead of
  // the leave's own answer. The stream stays open, and the client may join again on it.
  publishes_->failAll(RoomError(RoomErrorCode::notConnected, "the room disconnected"));
  switches_->failAll(RoomError(RoomErrorCode::notConnected, "the room disconnected"));
  answer(wire::DoneAnswer{call.requestId});
}

// The service never decodes: a unit goes to each subscriber as it came.
void RoomSession::handle(wire::MediaCall call) {
  if (phase_ != Phase::joined) return;
  const auto route = core_->rules().mediaRoute(clientId_, call.source);
  if (!route) return;
  const auto kind = platform::room::trackKindOf(call.source);
  if (route->subscribers.empty()) return;
  // One record for every subscriber: the unit as it came.
  const bool keyframe = call.frame.keyframe;
  const auto record = wire::encode(wire::ServiceRecord(wire::TrackMedia{route->trackSid, std::move(call.frame)}));
  bool wanted = false;
  for (const auto subscriber : route->subscribers) {
    const auto session = core_->sessionOf(subscriber);
    // Forwarding is called for a subscriber even when wanted is already true; the flag only folds
    // the replies together. Three subscribers that need a keyframe cost the publisher one request
    // for this unit.
    if (session && session->forwardMedia(route->trackSid, kind, keyframe, record)) wanted = true;
  }
  if (wanted) requestKeyframe(call.source);
}

void RoomSession::handle(wire::KeyframeCall call) {
  if (phase_ != Phase::joined) return;
  const auto publisher = core_->rules().trackPublisher(clientId_, call.trackSid);
  if (publisher) askForKeyframe(publisher->first, publisher->second);
}

void RoomSession::askForKeyframe(std::uint64_t publisher, platform::room::TrackSource source) {
  if (const auto session = core_->sessionOf(publisher)) session->requestKeyframe(source);
}

bool RoomSession::forwardMedia(const std::string& trackSid, platform::room::TrackKind kind, bool keyframe,
                               const std::vector<std::uint8_t>& record) {
  // The result tells the caller whether to ask the publisher for a keyframe; it does not report
  // delivery.
  if (phase_ != Phase::joined || !stream_) return false;
  // Audio travels only as datagrams here: a record too large for one is dropped as well, not moved
  // to the stream.
  if (kind == platform::room::TrackKind::audio) {
    // Late audio is worth nothing: dropped when the path is behind.
    if (record.size() <= wire::kMaxDatagramRecordBytes &&
        connection_->queuedDatagrams() < wire::kMaxQueuedLossyRecords && connection_->sendDatagram(record)) {
      core_->count([](RoomServerCounters& c) { ++c.mediaForwarded; });
    } else {
      core_->count([](RoomServerCounters& c) { ++c.mediaDropped; });
    }
    return false;
  }
  // With the default limit of 65,536 bytes, 60,000 held and a unit of 6,000 make the client
  // behind: 66,000 is past the limit even before the length prefix.
  const bool behind =
      outboxBytes_ + wire::kLengthPrefixBytes + record.size() > core_->options().mediaOutboxLimitBytes;
  const auto found = waitingForKeyframe_.find(trackSid);
  // A waiting track takes nothing but a keyframe, and that only once there is room, since later
  // units build on ones that were dropped.
  if (found != waitingForKeyframe_.end() && (behind || !keyframe)) {
    core_->count([](RoomServerCounters& c) { ++c.mediaDropped; });
    // Caught up but no keyframe yet: ask again, now and then.
    const auto now = core_->loop().clocks().monotonicNow();
    // No request while behind, since the keyframe could be dropped too. Otherwise the time of the
    // last request counts: dropped and asked for at 0 ms, caught up at 200 ms, the track asks
    // again with the first unit from 500 ms on.
    if (behind || now - found->second < kKeyframeAskInterval) return false;
    found->second = now;
    return true;
  }
  if (behind) {
    // What is queued goes out, and the picture starts again from a keyframe
    // once it has, instead of a backlog that only grows.
    core_->count([](RoomServerCounters& c) { ++c.mediaDropped; });
    core_->log()->info("room client {} is behind: dropping {} until a keyframe", peer_, trackSid);
    waitingForKeyframe_[trackSid] = core_->loop().clocks().monotonicNow();
    return true;
  }
  waitingForKeyframe_.erase(trackSid);
  write(wire::framed(record));
  const auto held = outboxBytes_;
  core_->count([held](RoomServerCounters& c) {
    ++c.mediaForwarded;
    c.peakHeldMediaBytes = std::max<std::uint64_t>(c.peakHeldMediaBytes, held);
  });
  return false;
}

void RoomSession::requestKeyframe(platform::room::TrackSource source) {
  if (phase_ != Phase::joined) return;
  core_->count([](RoomServerCounters& c) { ++c.keyframeRequests; });
  write(wire::framed(wire::encode(wire::ServiceRecord(wire::KeyframeRequest{source}))));
}

void RoomSession::refuse(std::uint32_t requestId, const RoomError& error) {
  answer(wire::ErrorAnswer{requestId, error.code(), error.what()});
}

void RoomSession::deliver(RoomEvent event, bool lossy) {
  {
    const std::lock_guard lock(eventsMutex_);
    events_.push_back({std::move(event), lossy});
    // One posted task serves the events queued until the next flush: five events in a row cost one
    // post.
    if (flushPosted_) return;
    flushPosted_ = true;
  }
  core_->loop().post([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->flushEvents();
  });
}

// Answers follow the events the rules delivered before them.
void RoomSession::answer(wire::ServiceRecord record) {
  flushEvents();
  if (phase_ == Phase::ended) return;
  write(wire::framed(wire::encode(record)));
}

void RoomSession::flushEvents() {
  std::deque<Queued> events;
  {
    const std::lock_guard lock(eventsMutex_);
    // Only the swap is under the lock. deliver() takes it with the rules' lock held, and a write
    // below can close the session and call into the rules, so holding it longer could deadlock the
    // two.
    events.swap(events_);
    flushPosted_ = false;
  }
  for (auto& queued : events) {
    if (phase_ == Phase::ended) return;
    if (!wire::travels(queued.event)) continue;
    // The rules end this client: it leaves them now, and hears why.
    if (const auto* disconnected = std::get_if<platform::room::event::Disconnected>(&queued.event)) {
      (void)disconnected;
      // Like leaveRules() but without calling leave(), since the rules have already let the client
      // go. The event is still sent below, and the client may join again on the same stream.
      if (port_) port_->session.reset();
      port_.reset();
      if (clientId_ != 0) core_->left(clientId_);
      waitingForKeyframe_.clear();
      clientId_ = 0;
      phase_ = Phase::unjoined;
    }
    auto record = wire::encode(wire::ServiceRecord(std::move(queued.event)));
    // Lossy data too large for a datagram falls through to the stream instead of being dropped.
    if (queued.lossy && record.size() <= wire::kMaxDatagramRecordBytes) {
      // Dropped when the path is behind, as lossy data may be.
      if (connection_->queuedDatagrams() < wire::kMaxQueuedLossyRecords) (void)connection_->sendDatagram(record);
      continue;
    }
    write(wire::framed(record));
  }
}

void RoomSession::write(const std::vector<std::uint8_t>& record) {
  if (!stream_ || phase_ == Phase::ended) return;
  // One full record is allowed on top of the limit, so with the default a single large event does
  // not close a client that holds just under 8 MiB (8,388,608 bytes). Past that the client is
  // closed and this record is not sent.
  if (outboxBytes_ + record.size() >
      core_->options().outboxLimitBytes + wire::maximumRecordBytes(maximumPayloadBytes_)) {
    close("too slow: events were not read");
    return;
  }
  // Counted before the send, as its completion takes the same size off again and must find it
  // there.
  outboxBytes_ += record.size();
  const std::weak_ptr<RoomSession> weak = weak_from_this();
  stream_->send(record, false, [weak, size = record.size()](auto sent) {
    const auto self = weak.lock();
    if (!self) return;
    // A failed send gives its bytes back too. The minimum keeps the unsigned count from wrapping
    // below zero.
    self->outboxBytes_ -= std::min(self->outboxBytes_, size);
    (void)sent;
  });
}

}  // namespace qel::room_server
