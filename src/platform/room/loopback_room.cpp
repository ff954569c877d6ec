/*
 * Plays a room service in memory: rooms, members, tracks and subscriptions live behind one mutex.
 * join() turns a registered token into a member and a client id, and later client calls pass that
 * id, which is resolved to room and member anew each time. Changes are announced through the
 * members' ports while the lock is held, so the ports get events in the order of the changes.
 * Looking up an unknown room or member by name throws std::invalid_argument, whereas refusals to a
 * client come back as RoomError results.
 */
#include "platform/room/loopback_room.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/data/utf8_validation.hpp"
#include "platform/media/pixel_buffer.hpp"
#include "platform/room/room_validation.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::platform::room {

namespace {

// A member as the service knows it. identity() and sid() read their optionals unchecked, so join()
// fills both before the member enters a room's list. An interrupted member stays in that list and
// in the others' snapshots, but is sent no broadcasts or data.
struct Client {
  std::uint64_t id = 0;
  ParticipantInfo info;
  ConnectOptions options;
  std::shared_ptr<LoopbackClientPort> port;
  bool connected = true;  // false while interrupted
  // Hides the sid from this client's own view only; the other members see it from the start.
  bool sidWithheld = false;
  // Each entry serves one operation and is taken from the front; an empty queue means the
  // operation runs normally.
  std::deque<LoopbackFault> publishFaults;
  std::deque<LoopbackFault> switchFaults;
  int subscriptionRefusals = 0;
  // Holds track sids. An entry must go when its track ends or its publisher leaves or rejoins,
  // which remove(), rejoinClient() and setTrackEnabled() each see to.
  std::set<std::string> subscriptions;
  std::map<std::string, double> volumes;

  const std::string& identity() const { return *info.identity; }
  const std::string& sid() const { return *info.sid; }
};

struct RoomState {
  std::string name;
  std::string sid;
  std::optional<std::string> metadata;
  // Held by pointer so that a Client keeps its address while the list grows or shrinks around it;
  // lookups hand out such addresses.
  std::vector<std::unique_ptr<Client>> clients;  // join order
  // Keyed by identity and source rather than by track sid, so a source may be set before the
  // member joins or publishes, and it outlives a rejoin.
  std::map<std::pair<std::string, TrackSource>, LoopbackVideoSource> videoSources;
};

void requireText(const std::string& text, const char* what, bool allowEmpty = false) {
  if (!allowEmpty && text.empty()) throw std::invalid_argument(fmt::format("{} is empty", what));
  if (!isValidUtf8(text)) throw std::invalid_argument(fmt::format("{} is not valid UTF-8", what));
}

RoomError notConnected() { return RoomError(RoomErrorCode::notConnected, "the participant is not connected"); }

}  // namespace

LoopbackVideoSource syntheticVideoSource(int width, int height) {
  return [width, height](std::uint64_t frameIndex) -> std::shared_ptr<PixelBuffer> {
    auto buffer = PixelBuffer::create(kCVPixelFormatType_32BGRA, width, height);
    if (!buffer) return nullptr;
    auto& picture = **buffer;
    // A bar that moves one column per frame on a grey that steps with the
    // frame number: every picture differs from the one before.
    const auto grey = static_cast<std::uint8_t>(frameIndex * 7);
    // For a width of 320, frame 325 has its bar in column 5 and a grey of 227 (325 * 7 = 2275,
    // less 8 * 256).
    const auto bar = static_cast<int>(frameIndex % static_cast<std::uint64_t>(width));
    for (int y = 0; y < height; ++y) {
      // Rows are stepped by bytesPerRow because a pixel buffer may pad them beyond 4 * width
      // bytes.
      auto* row = picture.baseAddress(0) + static_cast<std::size_t>(y) * picture.bytesPerRow(0);
      for (int x = 0; x < width; ++x) {
        const std::uint8_t value = x == bar ? 255 : grey;
        row[4 * x + 0] = value;
        row[4 * x + 1] = value;
        row[4 * x + 2] = value;
        row[4 * x + 3] = 255;
      }
    }
    return std::move(*buffer);
  };
}

// The state and the steps shared by the public methods. The helpers expect the caller to hold the
// mutex, except addFaults() and takeFault(), which lock it themselves and must not be called with
// it held. The options never change, so they are read without it.
struct LoopbackRoom::Rules {
  explicit Rules(LoopbackRoomOptions o) : options(o) {}

  const LoopbackRoomOptions options;
  mutable OrderedMutex mutex{800, "loopback room"};
  // Guarded by mutex.
  std::map<std::string, RoomState> rooms;
  // A grant is not used up by joining: the same token can join again, and then takes over from its
  // earlier connection.
  std::map<std::string, LoopbackGrant> grants;
  // Kept by token because the wish is recorded before there is a member to mark.
  std::set<std::string> withheldSidTokens;
  // Must change together with the rooms' member lists: find() looks the room up with at(), which
  // throws if an id outlives its room.
  std::map<std::uint64_t, std::string> roomOfClient;
  std::uint64_t nextClientId = 1;
  std::uint64_t nextSid = 1;
  bool dropLossy = false;
  int duplicates = 0;

  // One counter serves all prefixes, so numbers are not repeated between kinds: a first room,
  // participant and track created in that order get RM_1, PA_2 and TR_3.
  std::string makeSid(const char* prefix) { return fmt::format("{}_{}", prefix, nextSid++); }

  RoomState& room(const std::string& name) {
    const auto found = rooms.find(name);
    if (found == rooms.end()) throw std::invalid_argument("no room of that name");
    return found->second;
  }

  Client& member(RoomState& state, const std::string& identity) {
    for (auto& client : state.clients) {
      if (client->identity() == identity) return *client;
    }
    throw std::invalid_argument("no participant of that identity in the room");
  }

  // The client of `id` and its room, or nulls once it has left.
  std::pair<RoomState*, Client*> find(std::uint64_t id) {
    const auto found = roomOfClient.find(id);
    if (found == roomOfClient.end()) return {nullptr, nullptr};
    auto& state = rooms.at(found->second);
    for (auto& client : state.clients) {
      if (client->id == id) return {&state, client.get()};
    }
    return {nullptr, nullptr};
  }

  // Treats an interrupted client like one that has left, so callers answer notConnected for both.
  // `state` is written only on success.
  Client* connectedClient(std::uint64_t id, RoomState** state = nullptr) {
    auto [room, client] = find(id);
    if (!client || !client->connected) return nullptr;
    if (state) *state = room;
    return client;
  }

  ParticipantInfo ownView(const Client& client) const {
    auto info = client.info;
    if (client.sidWithheld) info.sid.reset();
    return info;
  }

  // The client is told apart by address, so this works for a member of the list and also in
  // join(), where the client is not in it yet. Interrupted members are listed as well.
  RoomSnapshot snapshotFor(const RoomState& state, const Client& client) const {
    RoomSnapshot snapshot{state.name, state.sid, state.metadata, ownView(client), {}};
    for (const auto& other : state.clients) {
      if (other.get() != &client) snapshot.remotes.push_back(other->info);
    }
    return snapshot;
  }

  // To every connected member but `except`.
  void broadcast(RoomState& state, const Client* except, const RoomEvent& event) {
    // An interrupted member misses the event for good; the snapshot sent with Reconnected brings
    // its picture of the room up to date instead.
    for (auto& client : state.clients) {
      if (client.get() != except && client->connected) client->port->deliver(event);
    }
  }

  // The others get the full info, while the client gets its own view, from which a withheld sid is
  // missing.
  void announceUpdate(RoomState& state, Client& client) {
    broadcast(state, &client, event::ParticipantUpdated{client.info, false});
    if (client.connected) client.port->deliver(event::ParticipantUpdated{ownView(client), true});
  }

  // Takes the client out; it hears `error` (nothing when it left itself),
  // the others see it leave.
  void remove(RoomState& state, std::uint64_t id, std::optional<RoomError> error) {
    const auto found = std::ranges::find_if(state.clients, [id](const auto& c) { return c->id == id; });
    if (found == state.clients.end()) return;
    auto client = std::move(*found);
    // Taken off the list before the broadcast, so it does not hear of its own leaving. The local
    // pointer keeps it alive for the sid and tracks read below; once this returns, pointers and
    // references to the member are dangling.
    state.clients.erase(found);
    roomOfClient.erase(id);
    // Sent without looking at `connected`, so an interrupted client also learns that it is out.
    if (error) client->port->deliver(event::Disconnected{std::move(error)});
    broadcast(state, nullptr, event::ParticipantLeft{client->sid()});
    // The tracks go with the member: ParticipantLeft is the only event for them, and no
    // subscription may keep a sid that is gone.
    for (auto& other : state.clients) {
      for (const auto& track : client->info.tracks) other->subscriptions.erase(track.sid);
    }
  }

  void deliverData(RoomState& state, const Client* sender, std::optional<std::string> senderSid,
                   std::shared_ptr<const std::vector<std::uint8_t>> payload, const std::string& topic,
                   const std::vector<std::string>& destinations) {
    const event::DataReceived message{std::move(senderSid), std::move(payload), topic};
    // `duplicates` counts messages, not receivers: at 1, with three receivers, each of them gets
    // this message twice and the next message goes out once.
    const int copies = duplicates > 0 ? 2 : 1;
    if (duplicates > 0) --duplicates;
    for (auto& client : state.clients) {
      // A null sender matches nobody, so data from the service itself can reach every connected
      // member.
      if (client.get() == sender || !client->connected) continue;
      // An empty list of destinations means everyone; identities that are not in the room are
      // passed over silently.
      if (!destinations.empty() && std::ranges::find(destinations, client->identity()) == destinations.end()) continue;
      for (int i = 0; i < copies; ++i) client->port->deliver(message);
    }
  }

  // The result points into the member's track vector and is valid only until a track is added or
  // removed. A member has at most one track per source, because setTrackEnabled() reuses an
  // existing one.
  TrackInfo* trackOf(Client& client, TrackSource source) {
    const auto found = std::ranges::find_if(client.info.tracks, [&](const TrackInfo& t) { return t.source == source; });
    return found == client.info.tracks.end() ? nullptr : &*found;
  }

  // The track of another member of `state`, and that member.
  std::pair<Client*, TrackInfo*> trackBySid(RoomState& state, const Client& viewer, const std::string& trackSid) {
    for (auto& client : state.clients) {
      // Skipping the viewer means its own track counts as not found, so a client cannot subscribe
      // to itself.
      if (client.get() == &viewer) continue;
      for (auto& track : client->info.tracks) {
        if (track.sid == trackSid) return {client.get(), &track};
      }
    }
    return {nullptr, nullptr};
  }

  void addFaults(const std::string& roomName, const std::string& identity, bool publishes, int count,
                 LoopbackFault fault) {
    const std::lock_guard lock(mutex);
    auto& client = member(room(roomName), identity);
    auto& faults = publishes ? client.publishFaults : client.switchFaults;
    // New faults queue behind earlier ones: failing the next 2 publishes and then delaying the
    // next 1 makes two fail and holds back the third. A count of 0 or less adds nothing.
    for (int i = 0; i < count; ++i) faults.push_back(fault);
  }

  LoopbackFault takeFault(std::uint64_t id, bool publishes) {
    const std::lock_guard lock(mutex);
    auto [state, client] = find(id);
    // A client that has left gets no fault; the operation itself then finds it missing.
    if (!client) return {};
    auto& faults = publishes ? client->publishFaults : client->switchFaults;
    if (faults.empty()) return {};
    auto fault = std::move(faults.front());
    faults.pop_front();
    return fault;
  }
};

LoopbackRoom::LoopbackRoom(LoopbackRoomOptions options) : rules_(std::make_unique<Rules>(options)) {}

LoopbackRoom::~LoopbackRoom() = default;

std::string LoopbackRoom::createRoom(const std::string& name, std::optional<std::string> metadata) {
  // Texts are checked before the lock is taken and before anything changes, so a refused call
  // leaves no half-made room.
  requireText(name, "room name");
  if (metadata) requireText(*metadata, "room metadata", true);
  const std::lock_guard lock(rules_->mutex);
  if (rules_->rooms.contains(name)) throw std::invalid_argument("a room of that name exists");
  auto& state = rules_->rooms[name];
  state.name = name;
  state.sid = rules_->makeSid("RM");
  state.metadata = std::move(metadata);
  return state.sid;
}

bool LoopbackRoom::hasRoom(const std::string& name) const {
  const std::lock_guard lock(rules_->mutex);
  return rules_->rooms.contains(name);
}

// The room need not exist yet, since join() looks for it. Registering a token again replaces its
// grant, but members who joined with the old one keep the values that join() copied.
void LoopbackRoom::registerGrant(const std::string& token, LoopbackGrant grant) {
  requireText(token, "token");
  requireText(grant.room, "room name");
  requireText(grant.identity, "identity");
  if (grant.name) requireText(*grant.name, "name", true);
  for (const auto& [key, value] : grant.attributes) {
    requireText(key, "attribute key");
    requireText(value, "attribute value", true);
  }
  const std::lock_guard lock(rules_->mutex);
  rules_->grants[token] = std::move(grant);
}

// Only later joins are affected; a member who used the token stays in the room.
void LoopbackRoom::revokeGrant(const std::string& token) {
  const std::lock_guard lock(rules_->mutex);
  rules_->grants.erase(token);
}

void LoopbackRoom::endRoom(const std::string& room) {
  const std::lock_guard lock(rules_->mutex);
  auto& state = rules_->room(room);
  // remove() shortens the list, so the front is taken anew each time. With members A, B and C, C
  // hears A and B leave before its own Disconnected.
  while (!state.clients.empty()) {
    rules_->remove(state, state.clients.front()->id, RoomError(RoomErrorCode::removed, "the room ended"));
  }
  // Comes last because remove() works on this room's state and clears the members' ids from
  // roomOfClient.
  rules_->rooms.erase(room);
}

std::vector<std::string> LoopbackRoom::identities(const std::string& room) const {
  const std::lock_guard lock(rules_->mutex);
  std::vector<std::string> present;
  for (const auto& client : rules_->room(room).clients) present.push_back(client->identity());
  return present;
}

void LoopbackRoom::sendData(const std::string& room, std::vector<std::uint8_t> payload, const std::string& topic,
                            std::vector<std::string> destinationIdentities) {
  OutgoingData data{std::make_shared<const std::vector<std::uint8_t>>(std::move(payload)),
                    {topic, true, std::move(destinationIdentities)}};
  // The same limits as for a client's publish, but a violation throws here, as the other
  // service-side calls do for bad arguments.
  if (auto error = validateOutgoingData(data, rules_->options.maximumDataPayloadBytes)) {
    throw std::invalid_argument(error->what());
  }
  const std::lock_guard lock(rules_->mutex);
  // No sender is passed, so nobody is left out as the origin. dropLossyData() has no effect on
  // this path, since publishData() alone consults it.
  rules_->deliverData(rules_->room(room), nullptr, std::nullopt, data.payload, data.options.topic,
                      data.options.destinationIdentities);
}

void LoopbackRoom::setRoomMetadata(const std::string& room, std::optional<std::string> metadata) {
  if (metadata) requireText(*metadata, "room metadata", true);
  const std::lock_guard lock(rules_->mutex);
  auto& state = rules_->room(room);
  // Copied here because the event below takes the original.
  state.metadata = metadata;
  rules_->broadcast(state, nullptr, event::RoomMetadataChanged{std::move(metadata)});
}

void LoopbackRoom::setName(const std::string& room, const std::string& identity, std::optional<std::string> name) {
  if (name) requireText(*name, "name", true);
  const std::lock_guard lock(rules_->mutex);
  auto& state = rules_->room(room);
  auto& client = rules_->member(state, identity);
  // No permission is needed on the service side, unlike in updateParticipant(). An absent name
  // clears the present one.
  client.info.name = std::move(name);
  rules_->announceUpdate(state, client);
}

void LoopbackRoom::setAttributes(const std::string& room, const std::string& identity,
                                 ParticipantAttributes attributes) {
  for (const auto& [key, value] : attributes) {
    requireText(key, "attribute key");
    requireText(value, "attribute value", true);
  }
  const std::lock_guard lock(rules_->mutex);
  auto& state = rules_->room(room);
  auto& client = rules_->member(state, identity);
  // Replaces the whole set and keeps empty values, whereas updateParticipant() merges and takes an
  // empty value as a removal.
  client.info.attributes = std::move(attributes);
  rules_->announceUpdate(state, client);
}

void LoopbackRoom::setPermissions(const std::string& room, const std::string& identity,
                                  ParticipantPermissions permissions) {
  const std::lock_guard lock(rules_->mutex);
  auto& state = rules_->room(room);
  auto& client = rules_->member(state, identity);
  // Permissions are consulted when a client makes a call, so tracks already published and
  // subscriptions already made stay after a right is withdrawn.
  client.info.permissions = permissions;
  rules_->announceUpdate(state, client);
}

void LoopbackRoom::setActiveSpeakers(const std::string& room,
                                     const std::vector<std::pair<std::string, float>>& speakers) {
  const std::lock_guard lock(rules_->mutex);
  auto& state = rules_->room(room);
  // The list is complete before anything is sent: an unknown identity throws in the loop, and then
  // no member has heard of the change.
  event::ActiveSpeakersChanged changed;
  for (const auto& [identity, level] : speakers)
    changed.speakers.push_back({rules_->member(state, identity).sid(), level});
  rules_->broadcast(state, nullptr, changed);
}

void LoopbackRoom::setConnectionQuality(const std::string& room, const std::string& identity,
                                        ConnectionQuality quality) {
  const std::lock_guard lock(rules_->mutex);
  auto& state = rules_->room(room);
  rules_->broadcast(state, nullptr, event::ConnectionQualityChanged{rules_->member(state, identity).sid(), quality});
}

void LoopbackRoom::setVideoSource(const std::string& room, const std::string& identity, TrackSource source,
                                  LoopbackVideoSource frames) {
  const std::lock_guard lock(rules_->mutex);
  rules_->room(room).videoSources[{identity, source}] = std::move(frames);
}

void LoopbackRoom::injectData(const std::string& room, std::optional<std::string> senderIdentity,
                              std::vector<std::uint8_t> payload, const std::string& topic) {
  // The payload is not validated here, unlike in sendData(), so an oversized or otherwise invalid
  // message can be put in front of the clients.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(payload));
  const std::lock_guard lock(rules_->mutex);
  auto& state = rules_->room(room);
  const Client* sender = nullptr;
  std::optional<std::string> senderSid;
  if (senderIdentity) {
    const auto found =
        std::ranges::find_if(state.clients, [&](const auto& c) { return c->identity() == *senderIdentity; });
    if (found != state.clients.end()) {
      sender = found->get();
      senderSid = sender->sid();
    } else {
      // An identity that is not in the room yields a sid no member has: those from makeSid() end
      // in a number.
      senderSid = "PA_unknown";
    }
  }
  rules_->deliverData(state, sender, std::move(senderSid), std::move(bytes), topic, {});
}

void LoopbackRoom::failNextPublishes(const std::string& room, const std::string& identity, int count) {
  // This only queues the fault. publishData() does not look at it; whoever runs the operation
  // fetches it with takePublishFault() and applies it.
  rules_->addFaults(room, identity, true, count,
                    {RoomError(RoomErrorCode::publishFailed, "the service did not take the data message"), {}});
}

void LoopbackRoom::delayNextPublishes(const std::string& room, const std::string& identity, int count, Duration delay) {
  // Without a failure the operation is only late and may still succeed.
  rules_->addFaults(room, identity, true, count, {std::nullopt, delay});
}

void LoopbackRoom::failNextSwitches(const std::string& room, const std::string& identity, int count) {
  rules_->addFaults(room, identity, false, count,
                    {RoomError(RoomErrorCode::switchFailed, "the device could not be switched"), {}});
}

void LoopbackRoom::delayNextSwitches(const std::string& room, const std::string& identity, int count, Duration delay) {
  rules_->addFaults(room, identity, false, count, {std::nullopt, delay});
}

void LoopbackRoom::failNextSubscriptions(const std::string& room, const std::string& identity, int count) {
  const std::lock_guard lock(rules_->mutex);
  // Refusals add up over calls and are spent by subscribing and unsubscribing alike.
  rules_->member(rules_->room(room), identity).subscriptionRefusals += count;
}

void LoopbackRoom::dropLossyData(bool drop) {
  const std::lock_guard lock(rules_->mutex);
  rules_->dropLossy = drop;
}

void LoopbackRoom::duplicateNextData(int count) {
  const std::lock_guard lock(rules_->mutex);
  // Sets the count instead of adding to it, so 0 cancels what is left; a negative count is taken
  // as 0. It holds for all rooms together.
  rules_->duplicates = std::max(count, 0);
}

void LoopbackRoom::interruptClient(const std::string& room, const std::string& identity) {
  const std::lock_guard lock(rules_->mutex);
  auto& client = rules_->member(rules_->room(room), identity);
  // A second interruption changes nothing, so the client hears Reconnecting once. The others are
  // told nothing, as the member still belongs to the room.
  if (!client.connected) return;
  client.connected = false;
  client.port->deliver(event::Reconnecting{});
}

void LoopbackRoom::resumeClient(const std::string& room, const std::string& identity, bool resumes) {
  const std::lock_guard lock(rules_->mutex);
  auto& state = rules_->room(room);
  auto& client = rules_->member(state, identity);
  if (client.connected) return;
  // A client that allows no reconnect attempts is lost even if the caller asks for it to resume.
  if (!resumes || client.options.reconnectAttempts <= 0) {
    rules_->remove(state, client.id, RoomError(RoomErrorCode::connectionLost, "the connection to the room was lost"));
    return;
  }
  client.connected = true;
  // The snapshot replaces the events missed meanwhile; data messages missed in that time are not
  // sent again.
  client.port->deliver(event::Reconnected{rules_->snapshotFor(state, client)});
}

void LoopbackRoom::rejoinClient(const std::string& room, const std::string& identity) {
  const std::lock_guard lock(rules_->mutex);
  auto& state = rules_->room(room);
  auto& client = rules_->member(state, identity);
  // A client that was already interrupted has had its Reconnecting, so only a connected one is
  // told here.
  if (client.connected) client.port->deliver(event::Reconnecting{});
  client.connected = false;
  rules_->broadcast(state, &client, event::ParticipantLeft{client.sid()});
  // The tracks keep their sids through the rejoin, but the others saw the publisher leave and have
  // to subscribe again. The client's own subscriptions are left as they are.
  for (auto& other : state.clients) {
    for (const auto& track : client.info.tracks) other->subscriptions.erase(track.sid);
  }
  // Replaced between the two broadcasts: the others see the old sid leave and the new one join,
  // with the member's place in the list unchanged.
  client.info.sid = rules_->makeSid("PA");
  rules_->broadcast(state, &client, event::ParticipantJoined{client.info});
  client.connected = true;
  client.port->deliver(event::Reconnected{rules_->snapshotFor(state, client)});
}

void LoopbackRoom::removeClient(const std::string& room, const std::string& identity) {
  const std::lock_guard lock(rules_->mutex);
  auto& state = rules_->room(room);
  rules_->remove(state, rules_->member(state, identity).id,
                 RoomError(RoomErrorCode::removed, "the service removed this participant"));
}

void LoopbackRoom::withholdLocalSid(const std::string& token) {
  const std::lock_guard lock(rules_->mutex);
  rules_->withheldSidTokens.insert(token);
}

void LoopbackRoom::assignLocalSid(const std::string& room, const std::string& identity) {
  const std::lock_guard lock(rules_->mutex);
  auto& client = rules_->member(rules_->room(room), identity);
  if (!client.sidWithheld) return;
  // Cleared even while the client is interrupted; it then finds its sid in the snapshot of
  // Reconnected. The token stays marked, so a new join with it withholds the sid again.
  client.sidWithheld = false;
  if (client.connected) client.port->deliver(event::ParticipantUpdated{client.info, true});
}

// The client side.

RoomResult<LoopbackRoom::Joined> LoopbackRoom::join(const std::string& token, const ConnectOptions& options,
                                                    std::shared_ptr<LoopbackClientPort> port,
                                                    WallClock::time_point now) {
  // Held for the whole join, so no event can fall between the snapshot the client gets and its
  // entry in the list.
  const std::lock_guard lock(rules_->mutex);
  // The token is a secret: it appears in no message.
  const auto grant = rules_->grants.find(token);
  if (grant == rules_->grants.end()) {
    return std::unexpected(RoomError(RoomErrorCode::unknownToken, "the room service does not know this token"));
  }
  const auto found = rules_->rooms.find(grant->second.room);
  if (found == rules_->rooms.end()) {
    return std::unexpected(RoomError(RoomErrorCode::unknownRoom, "the room does not exist"));
  }
  auto& state = found->second;
  const auto& identity = grant->second.identity;
  // One connection per identity: the newer one takes over.
  for (const auto& client : state.clients) {
    if (client->identity() == identity) {
      // The loop must end after this call, because remove() erases from the list being walked. One
      // match is enough, as each join clears an earlier connection of its identity first.
      rules_->remove(state, client->id,
                     RoomError(RoomErrorCode::removed, "the same identity joined the room from another connection"));
      break;
    }
  }
  auto client = std::make_unique<Client>();
  // Ids are not reused, so calls from a connection that was taken over find no client instead of
  // acting for the new one.
  client->id = rules_->nextClientId++;
  client->info.sid = rules_->makeSid("PA");
  client->info.identity = identity;
  client->info.name = grant->second.name;
  client->info.attributes = grant->second.attributes;
  client->info.permissions = grant->second.permissions;
  client->info.joinedAt = now;
  client->options = options;
  client->port = std::move(port);
  client->sidWithheld = rules_->withheldSidTokens.contains(token);
  // Sent before the client is on the list, so it does not hear of its own joining. The others get
  // the full info even if the sid is withheld from the client.
  rules_->broadcast(state, nullptr, event::ParticipantJoined{client->info});
  // Built while `client` still owns the member; the push below moves it away.
  Joined joined{client->id, rules_->snapshotFor(state, *client)};
  rules_->roomOfClient[client->id] = state.name;
  state.clients.push_back(std::move(client));
  return joined;
}

void LoopbackRoom::leave(std::uint64_t clientId) {
  const std::lock_guard lock(rules_->mutex);
  auto [state, client] = rules_->find(clientId);
  // Without an error the leaving client gets no Disconnected. A second call, or one after a
  // removal, finds no room and does nothing.
  if (state) rules_->remove(*state, clientId, std::nullopt);
}

LoopbackFault LoopbackRoom::takePublishFault(std::uint64_t clientId) { return rules_->takeFault(clientId, true); }

LoopbackFault LoopbackRoom::takeSwitchFault(std::uint64_t clientId) { return rules_->takeFault(clientId, false); }

RoomResult<void> LoopbackRoom::publishData(std::uint64_t clientId, const OutgoingData& data) {
  if (auto error = validateOutgoingData(data, rules_->options.maximumDataPayloadBytes)) {
    return std::unexpected(*error);
  }
  const std::lock_guard lock(rules_->mutex);
  RoomState* state = nullptr;
  auto* client = rules_->connectedClient(clientId, &state);
  if (!client) return std::unexpected(notConnected());
  if (!client->info.permissions.canPublishData) {
    return std::unexpected(RoomError(RoomErrorCode::notPermitted, "the participant may not publish data"));
  }
  // A dropped message reports success, so the sender cannot tell. It also leaves the count of
  // messages to duplicate untouched.
  if (!data.options.reliable && rules_->dropLossy) return {};
  rules_->deliverData(*state, client, client->sid(), data.payload, data.options.topic,
                      data.options.destinationIdentities);
  return {};
}

RoomResult<std::optional<TrackInfo>> LoopbackRoom::setTrackEnabled(std::uint64_t clientId, TrackSource source,
                                                                   bool enabled) {
  const std::lock_guard lock(rules_->mutex);
  RoomState* state = nullptr;
  auto* client = rules_->connectedClient(clientId, &state);
  if (!client) return std::unexpected(notConnected());
  // The right to publish is needed for enabling only, so a member who lost it can still mute or
  // end what it has.
  if (enabled && !client->info.permissions.canPublish) {
    return std::unexpected(RoomError(RoomErrorCode::notPermitted, "the participant may not publish tracks"));
  }
  auto* track = rules_->trackOf(*client, source);
  if (enabled) {
    if (!track) {
      // A screen share that was ended and started again comes through here and gets a new sid,
      // while a muted camera keeps its old one.
      client->info.tracks.push_back(
          TrackInfo{rules_->makeSid("TR"), std::string(trackSourceName(source)), trackKindOf(source), source, false});
      rules_->broadcast(*state, client, event::TrackPublished{client->sid(), client->info.tracks.back()});
      return client->info.tracks.back();
    }
    // Enabling a track that is already live returns it without an event, so repeated calls stay
    // silent for the others.
    if (track->muted) {
      track->muted = false;
      rules_->broadcast(*state, client, event::TrackMuted{client->sid(), track->sid, false});
    }
    return *track;
  }
  if (!track) return std::optional<TrackInfo>();
  // As the call clients expect: camera and microphone mute, a screen share ends.
  if (source == TrackSource::screenShare) {
    // Copied because erasing the track destroys the string that is still needed for the
    // subscriptions and the event.
    const auto sid = track->sid;
    std::erase_if(client->info.tracks, [&](const TrackInfo& t) { return t.sid == sid; });
    for (auto& other : state->clients) other->subscriptions.erase(sid);
    rules_->broadcast(*state, client, event::TrackUnpublished{client->sid(), sid});
    return std::optional<TrackInfo>();
  }
  if (!track->muted) {
    track->muted = true;
    rules_->broadcast(*state, client, event::TrackMuted{client->sid(), track->sid, true});
  }
  return *track;
}

RoomResult<void> LoopbackRoom::updateParticipant(std::uint64_t clientId, std::optional<std::string> name,
                                                 std::optional<ParticipantAttributes> attributes) {
  if (auto error = validateParticipantTexts(name, attributes)) return std::unexpected(*error);
  const std::lock_guard lock(rules_->mutex);
  RoomState* state = nullptr;
  auto* client = rules_->connectedClient(clientId, &state);
  if (!client) return std::unexpected(notConnected());
  if (!client->info.permissions.canUpdateMetadata) {
    return std::unexpected(
        RoomError(RoomErrorCode::notPermitted, "the participant may not change its own name or attributes"));
  }
  if (name) client->info.name = std::move(*name);
  if (attributes) {
    // Merges into the present set: {a: 1, b: 2} updated with {a: empty, c: 3} becomes {b: 2, c:
    // 3}. Keys that are not mentioned keep their values.
    for (auto& [key, value] : *attributes) {
      if (value.empty()) {
        client->info.attributes.erase(key);
      } else {
        client->info.attributes[key] = std::move(value);
      }
    }
  }
  // Announced for every accepted call, even one that changed nothing.
  rules_->announceUpdate(*state, *client);
  return {};
}

RoomResult<void> LoopbackRoom::setSubscribed(std::uint64_t clientId, const std::string& trackSid, bool subscribed) {
  const std::lock_guard lock(rules_->mutex);
  RoomState* state = nullptr;
  auto* client = rules_->connectedClient(clientId, &state);
  if (!client) return std::unexpected(notConnected());
  if (!rules_->trackBySid(*state, *client, trackSid).second) {
    return std::unexpected(RoomError(RoomErrorCode::subscribeFailed, "the track is not published"));
  }
  // Only subscribing needs the right; a member without it may still unsubscribe.
  if (subscribed && !client->info.permissions.canSubscribe) {
    return std::unexpected(RoomError(RoomErrorCode::notPermitted, "the participant may not subscribe"));
  }
  // Checked last, so a request that fails for another reason does not use up a planned refusal.
  if (client->subscriptionRefusals > 0) {
    --client->subscriptionRefusals;
    return std::unexpected(RoomError(RoomErrorCode::subscribeFailed, "the service refused the subscription change"));
  }
  if (subscribed) {
    client->subscriptions.insert(trackSid);
  } else {
    client->subscriptions.erase(trackSid);
  }
  return {};
}

void LoopbackRoom::setVolume(std::uint64_t clientId, const std::string& trackSid, double volume) {
  const std::lock_guard lock(rules_->mutex);
  // find() instead of connectedClient(): a volume can be set while the client is interrupted. It
  // is stored without looking for the track, and a client that has left is ignored.
  auto [state, client] = rules_->find(clientId);
  if (client) client->volumes[trackSid] = volume;
}

double LoopbackRoom::volume(const std::string& room, const std::string& identity, const std::string& trackSid) const {
  const std::lock_guard lock(rules_->mutex);
  const auto& client = rules_->member(rules_->room(room), identity);
  const auto found = client.volumes.find(trackSid);
  // A track whose volume was never set counts as full volume.
  return found == client.volumes.end() ? 1.0 : found->second;
}

RoomResult<std::shared_ptr<PixelBuffer>> LoopbackRoom::videoFrame(std::uint64_t clientId, const std::string& trackSid,
                                                                  std::uint64_t frameIndex) {
  LoopbackVideoSource source;
  {
    const std::lock_guard lock(rules_->mutex);
    RoomState* state = nullptr;
    auto* client = rules_->connectedClient(clientId, &state);
    if (!client) return std::unexpected(notConnected());
    auto [owner, track] = rules_->trackBySid(*state, *client, trackSid);
    if (!track || track->kind != TrackKind::video || !client->subscriptions.contains(trackSid)) {
      return std::unexpected(RoomError(RoomErrorCode::subscribeFailed, "not subscribed to a video track"));
    }
    // A null picture is a success meaning that there is nothing to show now, which callers must
    // keep apart from an error.
    if (track->muted) return std::shared_ptr<PixelBuffer>();
    const auto found = state->videoSources.find({owner->identity(), track->source});
    // The source is copied out so that it can run after the lock is released: a slow one then does
    // not hold up the room, and one that calls back into the room does not meet a mutex its own
    // thread holds.
    source = found != state->videoSources.end() ? found->second : syntheticVideoSource();
  }
  return source ? source(frameIndex) : nullptr;
}

RoomResult<std::shared_ptr<PixelBuffer>> LoopbackRoom::ownVideoFrame(std::uint64_t clientId,
                                                                     const std::string& trackSid,
                                                                     std::uint64_t frameIndex) {
  LoopbackVideoSource source;
  {
    const std::lock_guard lock(rules_->mutex);
    RoomState* state = nullptr;
    auto* client = rules_->connectedClient(clientId, &state);
    if (!client) return std::unexpected(notConnected());
    // Searches the client's own tracks, which trackBySid() leaves out, and needs no subscription.
    // As in videoFrame(), the picture is made after the lock is released.
    const auto track = std::ranges::find_if(client->info.tracks, [&](const TrackInfo& t) { return t.sid == trackSid; });
    if (track == client->info.tracks.end() || track->kind != TrackKind::video) {
      return std::unexpected(RoomError(RoomErrorCode::cancelled, "the video track is no longer published"));
    }
    if (track->muted) return std::shared_ptr<PixelBuffer>();
    const auto found = state->videoSources.find({client->identity(), track->source});
    source = found != state->videoSources.end() ? found->second : syntheticVideoSource();
  }
  return source ? source(frameIndex) : nullptr;
}

std::optional<LoopbackRoom::MediaRoute> LoopbackRoom::mediaRoute(std::uint64_t clientId, TrackSource source) const {
  const std::lock_guard lock(rules_->mutex);
  RoomState* state = nullptr;
  const auto* client = rules_->connectedClient(clientId, &state);
  if (!client) return std::nullopt;
  const auto track =
      std::ranges::find_if(client->info.tracks, [source](const TrackInfo& t) { return t.source == source; });
  if (track == client->info.tracks.end()) return std::nullopt;
  MediaRoute route{track->sid, {}};
  // A muted track gives a route without subscribers, while a missing track gives no route at all,
  // so the caller can tell the two apart.
  if (track->muted) return route;
  for (const auto& other : state->clients) {
    // Interrupted members are left out but keep their subscriptions, so they are in the route
    // again once resumed.
    if (other.get() != client && other->connected && other->subscriptions.contains(track->sid)) {
      route.subscribers.push_back(other->id);
    }
  }
  return route;
}

std::optional<std::pair<std::uint64_t, TrackSource>> LoopbackRoom::trackPublisher(std::uint64_t clientId,
                                                                                  const std::string& trackSid) const {
  const std::lock_guard lock(rules_->mutex);
  RoomState* state = nullptr;
  const auto* client = rules_->connectedClient(clientId, &state);
  // Answers only for a track this client subscribes to, so an unsubscribed track looks the same as
  // an unknown one.
  if (!client || !client->subscriptions.contains(trackSid)) return std::nullopt;
  auto [owner, track] = rules_->trackBySid(*state, *client, trackSid);
  if (!owner || !track) return std::nullopt;
  return std::pair{owner->id, track->source};
}

std::size_t LoopbackRoom::maximumDataPayloadBytes() const { return rules_->options.maximumDataPayloadBytes; }

Duration LoopbackRoom::videoFrameInterval() const { return rules_->options.videoFrameInterval; }

bool LoopbackRoom::previewsOwnVideo() const { return rules_->options.previewsOwnVideo; }

}  // namespace qel::platform::room
