/*
 * Turns room calls, answers and events into byte records and back. A record is one type byte
 * followed by its fields in a fixed order, without names or tags, so each encoder here and its
 * reading counterpart must list the same fields in the same order. Encoding throws when a text,
 * list or media unit is over its limit; decoding reports the first problem as a value and hands
 * out no partial record. On a stream, records carry a length prefix, and the assembler at the end
 * cuts the incoming bytes back into records for the decoders.
 */
#include "platform/room/network/room_wire.hpp"

#include <bit>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/data/byte_reader.hpp"
#include "platform/data/byte_writer.hpp"
#include "platform/data/utf8_validation.hpp"

namespace qel::platform::room::wire {
namespace {

// Type bytes. Calls and answers apart, so a record sent the wrong way is an
// unknown type, not a misread.
enum class Type : std::uint8_t {
  // These numbers are the wire format: changing or reusing one breaks peers that still use the old
  // meaning.
  join = 0x01,
  publish = 0x02,
  switchTrack = 0x03,
  update = 0x04,
  subscribe = 0x05,
  volume = 0x06,
  leave = 0x07,
  grant = 0x08,
  media = 0x09,
  keyframeWanted = 0x0A,
  serverData = 0x0B,

  joined = 0x41,
  done = 0x42,
  track = 0x43,
  error = 0x44,
  trackMedia = 0x45,
  keyframeRequest = 0x46,

  // From here on the types are events: readServiceRecord() leaves them to readEvent().
  participantJoined = 0x61,
  participantLeft = 0x62,
  participantUpdated = 0x63,
  trackPublished = 0x64,
  trackUnpublished = 0x65,
  trackMuted = 0x66,
  dataReceived = 0x67,
  roomMetadataChanged = 0x68,
  activeSpeakersChanged = 0x69,
  connectionQualityChanged = 0x6A,
  reconnecting = 0x6B,
  reconnected = 0x6C,
  disconnected = 0x6D,
};

// The four bits that permissions() writes; a further permission needs this mask widened as well.
constexpr std::uint8_t kPermissionBits = 0x0F;
// Relies on cancelled being the last enumerator: a code placed after it would be refused by the
// reader.
constexpr std::size_t kLastErrorCode = static_cast<std::size_t>(RoomErrorCode::cancelled);

// Appends fields in the order of the calls, starting with the type byte. A value over its limit
// throws std::invalid_argument rather than being cut, so the peer does not receive a shortened
// text or list.
class Writer {
 public:
  explicit Writer(Type type) { out_.writeU8(static_cast<std::uint8_t>(type)); }

  void u8(std::uint8_t value) { out_.writeU8(value); }
  void u32(std::uint32_t value) { out_.writeU32(value); }
  void flag(bool value) { out_.writeU8(value ? 1 : 0); }

  // Writes a 16-bit length, then the bytes: "review" is a 6 and six bytes. kMaxTextBytes must
  // therefore stay at or below 65535. Callers pass UTF-8, since the reader refuses anything else.
  void text(const std::string& value) {
    if (value.size() > kMaxTextBytes) throw std::invalid_argument("room record: a text over the limit");
    out_.writeU16(static_cast<std::uint16_t>(value.size()));
    out_.writeBytes({reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
  }
  // Absent and empty stay apart: absent is a single 0, an empty text is a 1 followed by a length
  // of 0.
  void optionalText(const std::optional<std::string>& value) {
    flag(value.has_value());
    if (value) text(*value);
  }
  void count(std::size_t value, std::size_t limit) {
    if (value > limit) throw std::invalid_argument("room record: a list over the limit");
    out_.writeU16(static_cast<std::uint16_t>(value));
  }
  // Applies no limit of its own. mediaFrame() and the server data encoder test theirs beforehand,
  // and the reader applies the one that belongs to the record.
  void payload(const std::vector<std::uint8_t>& bytes) {
    out_.writeU32(static_cast<std::uint32_t>(bytes.size()));
    out_.writeBytes(bytes);
  }
  // The map is walked in key order, which Reader::attributes() insists on.
  void attributes(const ParticipantAttributes& map) {
    count(map.size(), kMaxAttributes);
    for (const auto& [key, value] : map) {
      text(key);
      text(value);
    }
  }
  void permissions(const ParticipantPermissions& p) {
    // One bit each: a participant who may publish and subscribe but do nothing else is 1 + 4 = 5.
    u8(static_cast<std::uint8_t>((p.canPublish ? 1 : 0) | (p.canPublishData ? 2 : 0) | (p.canSubscribe ? 4 : 0) |
                                 (p.canUpdateMetadata ? 8 : 0)));
  }
  void trackInfo(const TrackInfo& t) {
    text(t.sid);
    text(t.name);
    u8(static_cast<std::uint8_t>(t.kind));
    u8(static_cast<std::uint8_t>(t.source));
    flag(t.muted);
  }
  void participant(const ParticipantInfo& p) {
    optionalText(p.sid);
    optionalText(p.identity);
    optionalText(p.name);
    attributes(p.attributes);
    permissions(p.permissions);
    // Nanoseconds since the epoch keep the field independent of the system clock's tick, which
    // differs between platforms.
    out_.writeI64(static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(p.joinedAt.time_since_epoch()).count()));
    count(p.tracks.size(), kMaxTracksPerParticipant);
    for (const auto& t : p.tracks) trackInfo(t);
  }
  void snapshot(const RoomSnapshot& room) {
    optionalText(room.name);
    optionalText(room.sid);
    optionalText(room.metadata);
    participant(room.local);
    count(room.remotes.size(), kMaxParticipants);
    for (const auto& p : room.remotes) participant(p);
  }
  // A missing payload is written like an empty one and comes back as an empty vector, not as null.
  void mediaFrame(const MediaFrame& f) {
    const auto size = f.payload ? f.payload->size() : 0;
    if (size > kMaxMediaPayloadBytes) throw std::invalid_argument("room record: a media unit over the limit");
    flag(f.keyframe);
    u32(f.sequence);
    out_.writeU64(f.captureMicros);
    payload(f.payload ? *f.payload : std::vector<std::uint8_t>{});
  }
  // The bit pattern is sent unchanged, so NaN and infinity can travel too; a reader that cannot
  // use them has to test for them.
  void f64(double value) { out_.writeU64(std::bit_cast<std::uint64_t>(value)); }
  void f32(float value) { out_.writeU32(std::bit_cast<std::uint32_t>(value)); }

  std::vector<std::uint8_t> take() { return out_.take(); }

 private:
  ByteWriter out_;
};

// The counterpart of Writer. Because an error sticks, decoders can read all fields in a row
// without testing each one; the single test is finish(). Until then a value may be meaningless,
// even an enum cast from a number out of range, and must not be acted on.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, std::size_t maximumPayloadBytes)
      : in_(bytes), maximumPayloadBytes_(maximumPayloadBytes) {}

  // The first failure wins; reads after it yield empty values.
  bool failed() const { return error_.has_value(); }
  // Call it only after failed() has returned true; otherwise there is no error to read.
  WireError error() const { return WireError{*error_}; }
  void fail(std::string reason) {
    if (!error_) error_ = std::move(reason);
  }
  // Left-over bytes are an error, so a field cannot be appended to an existing record without
  // peers on the old layout refusing it.
  bool finish() {
    if (!failed() && !in_.atEnd()) fail("bytes after the end of a record");
    return !failed();
  }

  std::uint8_t u8() { return take(in_.readU8()); }
  std::uint16_t u16() { return take(in_.readU16()); }
  std::uint32_t u32() { return take(in_.readU32()); }
  std::int64_t i64() { return take(in_.readI64()); }
  double f64() { return std::bit_cast<double>(take(in_.readU64())); }
  float f32() { return std::bit_cast<float>(take(in_.readU32())); }

  // Other values are refused so that a flag has one encoding. After an earlier failure u8() yields
  // 0 and this returns false.
  bool flag() {
    const auto value = u8();
    if (value > 1) fail("a flag that is neither 0 nor 1");
    return value == 1;
  }

  std::string text() {
    const std::size_t length = u16();
    if (length > kMaxTextBytes) fail("a text over " + std::to_string(kMaxTextBytes) + " bytes");
    // Tested before the bytes are touched, so a length that was cut short or is over the limit is
    // not used.
    if (failed()) return {};
    const auto bytes = in_.readBytes(length);
    if (!bytes) {
      fail("a record shorter than its text");
      return {};
    }
    std::string value(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!isValidUtf8(value)) fail("a text that is not UTF-8");
    return value;
  }
  // An error's message becomes a C string (RoomError::what()): no NUL.
  std::string message() {
    auto value = text();
    if (value.find('\0') != std::string::npos) fail("an error message with a NUL byte");
    return value;
  }
  std::optional<std::string> optionalText() {
    if (!flag()) return std::nullopt;
    return text();
  }
  // Gives 0 on any failure, so the caller's loop does not run at all. Testing the limit here
  // bounds a list before its first element is built.
  std::size_t count(std::size_t limit, const char* what) {
    const std::size_t value = u16();
    if (value > limit) fail(std::string("too many ") + what);
    return failed() ? 0 : value;
  }
  // The room's own payload limit, passed in by the caller; media units and server data have fixed
  // limits and use payloadUpTo() directly.
  std::shared_ptr<const std::vector<std::uint8_t>> payload() { return payloadUpTo(maximumPayloadBytes_); }
  MediaFrame mediaFrame() {
    MediaFrame f;
    f.keyframe = flag();
    f.sequence = u32();
    f.captureMicros = take(in_.readU64());
    f.payload = payloadUpTo(kMaxMediaPayloadBytes);
    return f;
  }
  // The claimed length is tested against the limit and against the bytes present before anything
  // is allocated for it, so a length of 4 billion costs nothing. The result is non-null on failure
  // too.
  std::shared_ptr<const std::vector<std::uint8_t>> payloadUpTo(std::size_t limit) {
    const std::size_t length = u32();
    if (length > limit) fail("a payload over its limit");
    if (failed()) return std::make_shared<const std::vector<std::uint8_t>>();
    const auto bytes = in_.readBytes(length);
    if (!bytes) {
      fail("a record shorter than its payload");
      return std::make_shared<const std::vector<std::uint8_t>>();
    }
    return std::make_shared<const std::vector<std::uint8_t>>(bytes->begin(), bytes->end());
  }
  // Keys must rise strictly: a, b is accepted, while b, a and a, a are refused. Since each key
  // belongs at the end, the insertion hint is right for every valid record.
  ParticipantAttributes attributes() {
    ParticipantAttributes map;
    const std::size_t n = count(kMaxAttributes, "attributes");
    for (std::size_t i = 0; i < n && !failed(); ++i) {
      auto key = text();
      auto value = text();
      // In the order the writer keeps them, so that a record has one form.
      if (!map.empty() && !(map.rbegin()->first < key)) fail("attributes out of order or named twice");
      map.emplace_hint(map.end(), std::move(key), std::move(value));
    }
    return map;
  }
  ParticipantPermissions permissions() {
    const auto bits = u8();
    // Unknown bits are an error rather than ignored, so both sides must know a new permission
    // before it is sent.
    if ((bits & ~kPermissionBits) != 0) fail("unknown permission bits");
    return {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
  }
  TrackSource source() {
    const auto value = u8();
    // screenShare serves as the upper bound, so a source added after it needs this line changed.
    // The cast below runs even for a bad value, and finish() then rejects the record.
    if (value > static_cast<std::uint8_t>(TrackSource::screenShare)) fail("an unknown track source");
    return static_cast<TrackSource>(value);
  }
  TrackInfo trackInfo() {
    TrackInfo t;
    t.sid = text();
    t.name = text();
    const auto kind = u8();
    if (kind > static_cast<std::uint8_t>(TrackKind::video)) fail("an unknown track kind");
    t.kind = static_cast<TrackKind>(kind);
    t.source = source();
    t.muted = flag();
    return t;
  }
  ParticipantInfo participant() {
    ParticipantInfo p;
    p.sid = optionalText();
    p.identity = optionalText();
    p.name = optionalText();
    p.attributes = attributes();
    p.permissions = permissions();
    // The cast truncates where the clock ticks more coarsely: with microsecond ticks, 1500 ns
    // comes back as 1 microsecond.
    p.joinedAt = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(i64())));
    const std::size_t n = count(kMaxTracksPerParticipant, "tracks");
    for (std::size_t i = 0; i < n && !failed(); ++i) p.tracks.push_back(trackInfo());
    return p;
  }
  // The local participant comes before the count and has the same layout as the remote ones.
  RoomSnapshot snapshot() {
    RoomSnapshot room;
    room.name = optionalText();
    room.sid = optionalText();
    room.metadata = optionalText();
    room.local = participant();
    const std::size_t n = count(kMaxParticipants, "participants");
    for (std::size_t i = 0; i < n && !failed(); ++i) room.remotes.push_back(participant());
    return room;
  }
  ConnectionQuality quality() {
    const auto value = u8();
    if (value > static_cast<std::uint8_t>(ConnectionQuality::excellent)) fail("an unknown connection quality");
    return static_cast<ConnectionQuality>(value);
  }
  RoomErrorCode errorCode() {
    const auto value = u8();
    if (value > kLastErrorCode) fail("an unknown error code");
    return static_cast<RoomErrorCode>(value);
  }

 private:
  // Every number passes through here. A missing value records the failure, and once any failure is
  // set the result is a zero value, even if the bytes for this one were there.
  template <class T>
  T take(std::optional<T> value) {
    if (!value) fail("a record cut short");
    return failed() ? T{} : *value;
  }

  ByteReader in_;
  std::size_t maximumPayloadBytes_;
  std::optional<std::string> error_;
};

// Visitor with one overload per call, so a new call type without an encoder does not compile.
// Calls with a request id write it first; volume, media and keyframe calls carry none.
struct ClientEncoder {
  std::vector<std::uint8_t> operator()(const JoinCall& c) const {
    Writer w(Type::join);
    w.u32(c.requestId);
    w.text(c.token);
    w.flag(c.options.autoSubscribe);
    // A negative number of attempts is sent as 0. Cast directly, -1 would become 4294967295, which
    // the reader refuses as over 1000.
    w.u32(static_cast<std::uint32_t>(std::max(0, c.options.reconnectAttempts)));
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const PublishCall& c) const {
    Writer w(Type::publish);
    w.u32(c.requestId);
    w.text(c.data.options.topic);
    w.flag(c.data.options.reliable);
    w.count(c.data.options.destinationIdentities.size(), kMaxDestinations);
    for (const auto& identity : c.data.options.destinationIdentities) w.text(identity);
    w.payload(c.data.payload ? *c.data.payload : std::vector<std::uint8_t>{});
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const SwitchCall& c) const {
    Writer w(Type::switchTrack);
    w.u32(c.requestId);
    w.u8(static_cast<std::uint8_t>(c.source));
    w.flag(c.enabled);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const UpdateCall& c) const {
    Writer w(Type::update);
    w.u32(c.requestId);
    w.optionalText(c.name);
    // No map and an empty map are different calls: the first is a lone 0, the second a 1 and a
    // count of 0.
    w.flag(c.attributes.has_value());
    if (c.attributes) w.attributes(*c.attributes);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const SubscribeCall& c) const {
    Writer w(Type::subscribe);
    w.u32(c.requestId);
    w.text(c.trackSid);
    w.flag(c.subscribed);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const VolumeCall& c) const {
    Writer w(Type::volume);
    w.text(c.trackSid);
    w.f64(c.volume);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const LeaveCall& c) const {
    Writer w(Type::leave);
    w.u32(c.requestId);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const GrantCall& c) const {
    Writer w(Type::grant);
    w.u32(c.requestId);
    w.text(c.secret);
    w.text(c.token);
    w.text(c.grant.room);
    w.text(c.grant.identity);
    w.optionalText(c.grant.name);
    w.attributes(c.grant.attributes);
    w.permissions(c.grant.permissions);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const MediaCall& c) const {
    Writer w(Type::media);
    w.u8(static_cast<std::uint8_t>(c.source));
    w.mediaFrame(c.frame);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const KeyframeCall& c) const {
    Writer w(Type::keyframeWanted);
    w.text(c.trackSid);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const ServerDataCall& c) const {
    const auto size = c.payload ? c.payload->size() : 0;
    // The same constant bounds the payload in readClientRecord(), so this record does not depend
    // on the room's payload limit.
    if (size > kMaxServerDataPayloadBytes) {
      throw std::invalid_argument("room record: a server data payload over the limit");
    }
    Writer w(Type::serverData);
    w.u32(c.requestId);
    w.text(c.secret);
    w.text(c.room);
    w.text(c.topic);
    w.payload(c.payload ? *c.payload : std::vector<std::uint8_t>{});
    return w.take();
  }
};

// Each event is written under its own type byte, with nothing around it to say that it is an
// event.
struct EventEncoder {
  std::vector<std::uint8_t> operator()(const event::ParticipantJoined& e) const {
    Writer w(Type::participantJoined);
    w.participant(e.participant);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const event::ParticipantLeft& e) const {
    Writer w(Type::participantLeft);
    w.text(e.sid);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const event::ParticipantUpdated& e) const {
    Writer w(Type::participantUpdated);
    w.participant(e.participant);
    w.flag(e.local);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const event::TrackPublished& e) const {
    Writer w(Type::trackPublished);
    w.text(e.participantSid);
    w.trackInfo(e.track);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const event::TrackUnpublished& e) const {
    Writer w(Type::trackUnpublished);
    w.text(e.participantSid);
    w.text(e.trackSid);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const event::TrackMuted& e) const {
    Writer w(Type::trackMuted);
    w.text(e.participantSid);
    w.text(e.trackSid);
    w.flag(e.muted);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const event::DataReceived& e) const {
    Writer w(Type::dataReceived);
    w.optionalText(e.senderSid);
    w.text(e.topic);
    w.payload(e.payload ? *e.payload : std::vector<std::uint8_t>{});
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const event::RoomMetadataChanged& e) const {
    Writer w(Type::roomMetadataChanged);
    w.optionalText(e.metadata);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const event::ActiveSpeakersChanged& e) const {
    Writer w(Type::activeSpeakersChanged);
    // Shares the participants' limit, which the reader applies to speakers as well.
    w.count(e.speakers.size(), kMaxParticipants);
    for (const auto& s : e.speakers) {
      w.text(s.sid);
      w.f32(s.audioLevel);
    }
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const event::ConnectionQualityChanged& e) const {
    Writer w(Type::connectionQualityChanged);
    w.text(e.participantSid);
    w.u8(static_cast<std::uint8_t>(e.quality));
    return w.take();
  }
  // Present because the visitor must cover every alternative. Ask travels() before encoding an
  // event that may be a picture.
  std::vector<std::uint8_t> operator()(const event::VideoFrameReceived&) const {
    throw std::invalid_argument("room record: pictures do not travel as records");
  }
  std::vector<std::uint8_t> operator()(const event::Reconnecting&) const { return Writer(Type::reconnecting).take(); }
  std::vector<std::uint8_t> operator()(const event::Reconnected& e) const {
    Writer w(Type::reconnected);
    w.snapshot(e.room);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const event::Disconnected& e) const {
    Writer w(Type::disconnected);
    // A disconnect without an error ends after this 0; otherwise the code and the message follow.
    w.flag(e.error.has_value());
    if (e.error) {
      w.u8(static_cast<std::uint8_t>(e.error->code()));
      w.text(e.error->what());
    }
    return w.take();
  }
};

// Visitor for what the service sends. Events go on to EventEncoder, so their records look just
// like answers, told apart by the type byte.
struct ServiceEncoder {
  std::vector<std::uint8_t> operator()(const JoinedAnswer& a) const {
    Writer w(Type::joined);
    w.u32(a.requestId);
    // Placed ahead of the snapshot, and readServiceRecord() takes it from the same place.
    w.u32(a.maximumDataPayloadBytes);
    w.snapshot(a.room);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const DoneAnswer& a) const {
    Writer w(Type::done);
    w.u32(a.requestId);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const TrackAnswer& a) const {
    Writer w(Type::track);
    w.u32(a.requestId);
    w.flag(a.track.has_value());
    if (a.track) w.trackInfo(*a.track);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const ErrorAnswer& a) const {
    Writer w(Type::error);
    w.u32(a.requestId);
    w.u8(static_cast<std::uint8_t>(a.code));
    w.text(a.message);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const RoomEvent& e) const { return std::visit(EventEncoder{}, e); }
  std::vector<std::uint8_t> operator()(const TrackMedia& m) const {
    Writer w(Type::trackMedia);
    w.text(m.trackSid);
    w.mediaFrame(m.frame);
    return w.take();
  }
  std::vector<std::uint8_t> operator()(const KeyframeRequest& k) const {
    Writer w(Type::keyframeRequest);
    w.u8(static_cast<std::uint8_t>(k.source));
    return w.take();
  }
};

// Returns nullopt only for a type that is not a client call. Bad fields still yield a record, with
// the failure noted in the reader, so the caller has to test both.
std::optional<ClientRecord> readClientRecord(Type type, Reader& r) {
  switch (type) {
    case Type::join: {
      JoinCall c;
      c.requestId = r.u32();
      c.token = r.text();
      c.options.autoSubscribe = r.flag();
      const auto attempts = r.u32();
      // 1000 is accepted and 1001 is not, which also keeps every accepted value within int.
      if (attempts > 1000) r.fail("too many reconnect attempts");
      c.options.reconnectAttempts = static_cast<int>(attempts);
      return c;
    }
    case Type::publish: {
      PublishCall c;
      c.requestId = r.u32();
      c.data.options.topic = r.text();
      c.data.options.reliable = r.flag();
      const std::size_t n = r.count(kMaxDestinations, "destinations");
      // Stops at the first bad text, so a short record with a large count does not fill the list
      // with empty names.
      for (std::size_t i = 0; i < n && !r.failed(); ++i) c.data.options.destinationIdentities.push_back(r.text());
      c.data.payload = r.payload();
      return c;
    }
    case Type::switchTrack: {
      SwitchCall c;
      c.requestId = r.u32();
      c.source = r.source();
      c.enabled = r.flag();
      return c;
    }
    case Type::update: {
      UpdateCall c;
      c.requestId = r.u32();
      c.name = r.optionalText();
      if (r.flag()) c.attributes = r.attributes();
      return c;
    }
    case Type::subscribe: {
      SubscribeCall c;
      c.requestId = r.u32();
      c.trackSid = r.text();
      c.subscribed = r.flag();
      return c;
    }
    case Type::volume: {
      VolumeCall c;
      c.trackSid = r.text();
      c.volume = r.f64();
      // The test for finiteness is needed besides the comparison: NaN < 0 is false, so NaN would
      // otherwise pass.
      if (!std::isfinite(c.volume) || c.volume < 0) r.fail("a volume that is not a finite number from 0");
      return c;
    }
    case Type::leave: return LeaveCall{r.u32()};
    case Type::grant: {
      GrantCall c;
      c.requestId = r.u32();
      c.secret = r.text();
      c.token = r.text();
      c.grant.room = r.text();
      c.grant.identity = r.text();
      c.grant.name = r.optionalText();
      c.grant.attributes = r.attributes();
      c.grant.permissions = r.permissions();
      return c;
    }
    case Type::media: {
      MediaCall c;
      c.source = r.source();
      c.frame = r.mediaFrame();
      return c;
    }
    case Type::keyframeWanted: return KeyframeCall{r.text()};
    case Type::serverData: {
      ServerDataCall c;
      c.requestId = r.u32();
      c.secret = r.text();
      c.room = r.text();
      c.topic = r.text();
      c.payload = r.payloadUpTo(kMaxServerDataPayloadBytes);
      return c;
    }
    default: return std::nullopt;
  }
}

// Follows the same contract as readClientRecord(): nullopt means an unknown type, while bad fields
// show in the reader. Pictures have no type byte, so no record can produce one.
std::optional<RoomEvent> readEvent(Type type, Reader& r) {
  switch (type) {
    case Type::participantJoined: return event::ParticipantJoined{r.participant()};
    case Type::participantLeft: return event::ParticipantLeft{r.text()};
    case Type::participantUpdated: {
      event::ParticipantUpdated e;
      e.participant = r.participant();
      e.local = r.flag();
      return e;
    }
    case Type::trackPublished: {
      event::TrackPublished e;
      e.participantSid = r.text();
      e.track = r.trackInfo();
      return e;
    }
    case Type::trackUnpublished: {
      event::TrackUnpublished e;
      e.participantSid = r.text();
      e.trackSid = r.text();
      return e;
    }
    case Type::trackMuted: {
      event::TrackMuted e;
      e.participantSid = r.text();
      e.trackSid = r.text();
      e.muted = r.flag();
      return e;
    }
    case Type::dataReceived: {
      event::DataReceived e;
      e.senderSid = r.optionalText();
      e.topic = r.text();
      e.payload = r.payload();
      return e;
    }
    case Type::roomMetadataChanged: return event::RoomMetadataChanged{r.optionalText()};
    case Type::activeSpeakersChanged: {
      event::ActiveSpeakersChanged e;
      const std::size_t n = r.count(kMaxParticipants, "speakers");
      for (std::size_t i = 0; i < n && !r.failed(); ++i) {
        event::Speaker s;
        s.sid = r.text();
        s.audioLevel = r.f32();
        e.speakers.push_back(std::move(s));
      }
      return e;
    }
    case Type::connectionQualityChanged: {
      event::ConnectionQualityChanged e;
      e.participantSid = r.text();
      e.quality = r.quality();
      return e;
    }
    case Type::reconnecting: return event::Reconnecting{};
    case Type::reconnected: return event::Reconnected{r.snapshot()};
    case Type::disconnected: {
      event::Disconnected e;
      // The code and the message are read only after a 1, matching the encoder; after a 0 the
      // error stays unset.
      if (r.flag()) {
        const auto code = r.errorCode();
        auto message = r.message();
        e.error = RoomError(code, message);
      }
      return e;
    }
    default: return std::nullopt;
  }
}

// Answers and media are matched here and any other type is tried as an event, so a type is unknown
// only when both switches pass it over.
std::optional<ServiceRecord> readServiceRecord(Type type, Reader& r) {
  switch (type) {
    case Type::joined: {
      JoinedAnswer a;
      a.requestId = r.u32();
      a.maximumDataPayloadBytes = r.u32();
      a.room = r.snapshot();
      return a;
    }
    case Type::done: return DoneAnswer{r.u32()};
    case Type::track: {
      TrackAnswer a;
      a.requestId = r.u32();
      if (r.flag()) a.track = r.trackInfo();
      return a;
    }
    case Type::error: {
      ErrorAnswer a;
      a.requestId = r.u32();
      a.code = r.errorCode();
      a.message = r.message();
      return a;
    }
    case Type::trackMedia: {
      TrackMedia m;
      m.trackSid = r.text();
      m.frame = r.mediaFrame();
      return m;
    }
    case Type::keyframeRequest: return KeyframeRequest{r.source()};
    default: {
      auto e = readEvent(type, r);
      if (!e) return std::nullopt;
      // RoomEvent is a variant inside the ServiceRecord variant; naming the alternative puts the
      // whole event in as one.
      return ServiceRecord(std::in_place_type<RoomEvent>, std::move(*e));
    }
  }
}

// The shared frame of both decoders: read the type, let the given function read the fields, then
// test the result. For a done answer, the type byte alone fails as cut short, type and four id
// bytes succeed, and one byte more fails as bytes after the end.
template <class Record, class Read>
WireResult<Record> decodeWith(std::span<const std::uint8_t> bytes, std::size_t maximumPayloadBytes, Read read) {
  Reader r(bytes, maximumPayloadBytes);
  const auto type = r.u8();
  if (r.failed()) return std::unexpected(WireError{"an empty record"});
  auto record = read(static_cast<Type>(type), r);
  // Tested before finish(): with an unknown type the body is unread, and finish() would complain
  // about left-over bytes instead of naming the type.
  if (!record) return std::unexpected(WireError{"an unknown record type " + std::to_string(type)});
  if (!r.finish()) return std::unexpected(r.error());
  return std::move(*record);
}

}  // namespace

// False for pictures alone, the one event whose encoder throws.
bool travels(const RoomEvent& event) { return !std::holds_alternative<event::VideoFrameReceived>(event); }

// The result has no length prefix; add it with framed() for a stream. Throws std::invalid_argument
// when a field is over its limit.
std::vector<std::uint8_t> encode(const ClientRecord& record) { return std::visit(ClientEncoder{}, record); }

std::vector<std::uint8_t> encode(const ServiceRecord& record) { return std::visit(ServiceEncoder{}, record); }

// The prefix counts the record and not itself: a 5-byte record goes out as 4 + 5 = 9 bytes,
// starting with the number 5.
std::vector<std::uint8_t> framed(std::span<const std::uint8_t> record) {
  ByteWriter out;
  out.reserve(kLengthPrefixBytes + record.size());
  out.writeU32(static_cast<std::uint32_t>(record.size()));
  out.writeBytes(record);
  return out.take();
}

WireResult<std::size_t> decodeLength(std::span<const std::uint8_t, kLengthPrefixBytes> prefix, std::size_t limit) {
  ByteReader in(prefix);
  // The span's fixed size provides the bytes for this read, so the result is used without a test.
  const std::size_t length = *in.readU32();
  // A record has at least its type byte, so a length of 0 cannot be valid.
  if (length == 0) return std::unexpected(WireError{"an empty record"});
  if (length > limit) {
    return std::unexpected(
        WireError{"a record of " + std::to_string(length) + " bytes, over the limit of " + std::to_string(limit)});
  }
  return length;
}

WireResult<ClientRecord> decodeClientRecord(std::span<const std::uint8_t> record, std::size_t maximumPayloadBytes) {
  return decodeWith<ClientRecord>(record, maximumPayloadBytes, readClientRecord);
}

WireResult<ServiceRecord> decodeServiceRecord(std::span<const std::uint8_t> record, std::size_t maximumPayloadBytes) {
  return decodeWith<ServiceRecord>(record, maximumPayloadBytes, readServiceRecord);
}

// start_ marks how much of the front has been handed out. That part is erased only once it is at
// least half the buffer, so no more bytes are moved than were consumed: with 100 bytes and start_
// at 60, 40 are moved; at 40, nothing is.
void RecordAssembler::append(std::span<const std::uint8_t> bytes) {
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Has three outcomes: a record, an empty optional when more bytes are needed, or an error. An
// error leaves start_ where it was, so calling again meets the same prefix; with the record
// boundary lost, the stream cannot be continued.
WireResult<std::optional<std::vector<std::uint8_t>>> RecordAssembler::next() {
  if (heldBytes() < kLengthPrefixBytes) return std::nullopt;
  // The limit is tested as soon as the prefix is in, so an oversized record is refused without
  // waiting for its body.
  const auto length = decodeLength(
      std::span<const std::uint8_t, kLengthPrefixBytes>(buffer_.data() + start_, kLengthPrefixBytes), limit_);
  if (!length) return std::unexpected(length.error());
  // The first test ensures that the subtraction cannot wrap. Nothing has been consumed yet, so the
  // next call reads the prefix again.
  if (heldBytes() - kLengthPrefixBytes < *length) return std::nullopt;
  const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + kLengthPrefixBytes);
  // A copy, so the record stays valid when a later append() moves or regrows the buffer.
  std::vector<std::uint8_t> record(first, first + static_cast<std::ptrdiff_t>(*length));
  start_ += kLengthPrefixBytes + *length;
  // With everything handed out, the buffer restarts at 0 without moving bytes. Two framed 5-byte
  // records fill 18 bytes: the first call leaves start_ at 9, the second reaches 18 and clears.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return record;
}

}  // namespace qel::platform::room::wire
