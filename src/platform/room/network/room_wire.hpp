// The records a room server and its clients exchange. One bidirectional
// QUIC stream per client carries length-prefixed records (a 4-byte
// big-endian length, then the record); a QUIC datagram carries one record
// without the prefix. A record is a type byte and its fields:
//
//   integers big-endian; text = u16 length + UTF-8; optional = u8 0/1 + value;
//   payload = u32 length + bytes; lists = u16 count + items.
//
// Client calls carry a request id the answer repeats; the service's events
// follow in the order the rules produced them. Every length is checked
// against the limits below (payloads against the room's own limit) before
// anything is allocated, and a record must be used up exactly.
//
// Thread note: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/room/loopback_room.hpp"
#include "platform/room/room_connection.hpp"
#include "platform/room/room_error.hpp"
#include "platform/room/room_event.hpp"
#include "platform/room/room_types.hpp"

namespace qel::platform::room::wire {

inline constexpr const char* kAlpn = "qel-room";
inline constexpr const char* kUrlScheme = "qel-room";

// Limits of everything but a data payload.
inline constexpr std::size_t kMaxTextBytes = 4096;
inline constexpr std::size_t kMaxAttributes = 64;
inline constexpr std::size_t kMaxDestinations = 256;
inline constexpr std::size_t kMaxTracksPerParticipant = 16;
inline constexpr std::size_t kMaxParticipants = 4096;
// A record that carries no payload; a data record may be larger by its
// payload.
inline constexpr std::size_t kMaxControlRecordBytes = 256u << 10;
// What a client may send before its join is granted: a join or an admin
// call, nothing large.
inline constexpr std::size_t kMaxUnjoinedRecordBytes = 8u << 10;
// A snapshot of a full room, as a client accepts it from the service.
inline constexpr std::size_t kMaxServiceRecordBytes = 16u << 20;
// The payload of the admin call that speaks as the service (ServerDataCall):
// small notices, so that the call fits what an unjoined client may send.
inline constexpr std::size_t kMaxServerDataPayloadBytes = 4096;
// A record larger than this goes on the stream even when it is lossy: a
// QUIC datagram must fit one packet.
inline constexpr std::size_t kMaxDatagramRecordBytes = 1100;
// Lossy records waiting for the path beyond this many are dropped, not
// queued: queued datagrams go before the stream and would hold back the
// reliable records behind them.
inline constexpr std::size_t kMaxQueuedLossyRecords = 8;
inline constexpr std::size_t kLengthPrefixBytes = 4;
// One coded picture or audio packet of a call track. Below the control
// limit, so that a media record always fits the records a side accepts.
inline constexpr std::size_t kMaxMediaPayloadBytes = 192u << 10;

// The largest record a side accepts from the other once joined.
constexpr std::size_t maximumRecordBytes(std::size_t maximumPayloadBytes) {
  return maximumPayloadBytes + kMaxControlRecordBytes;
}

struct WireError {
  std::string reason;  // for logs and the close reason; never holds a payload
};
template <class T>
using WireResult = std::expected<T, WireError>;

// Client calls.
struct JoinCall {
  std::uint32_t requestId = 0;
  std::string token;
  ConnectOptions options;
};
struct PublishCall {
  std::uint32_t requestId = 0;
  OutgoingData data;
};
struct SwitchCall {
  std::uint32_t requestId = 0;
  TrackSource source = TrackSource::camera;
  bool enabled = false;
};
struct UpdateCall {
  std::uint32_t requestId = 0;
  std::optional<std::string> name;
  std::optional<ParticipantAttributes> attributes;
};
struct SubscribeCall {
  std::uint32_t requestId = 0;
  std::string trackSid;
  bool subscribed = false;
};
struct VolumeCall {
  std::string trackSid;
  double volume = 1;
};
struct LeaveCall {
  std::uint32_t requestId = 0;
};
// The admin call: registers a grant (creating its room when it is new).
// Only on a connection that has not joined.
struct GrantCall {
  std::uint32_t requestId = 0;
  std::string secret;
  std::string token;
  LoopbackGrant grant;
};

// The admin call that speaks as the service: one data message into an
// existing room, reaching every participant there with no sender, as the
// service's own data does. Only on a connection that has not joined.
struct ServerDataCall {
  std::uint32_t requestId = 0;
  std::string secret;
  std::string room;
  std::string topic;
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
};

// One coded unit of a call track: an access unit of video or a packet of
// audio. The capture time is the publisher's monotonic clock, which every
// process of one machine shares (latency is measured from it).
struct MediaFrame {
  bool keyframe = false;
  std::uint32_t sequence = 0;  // per track, counting every unit sent
  std::uint64_t captureMicros = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
};
// A unit of one of the caller's own published tracks (video on the stream,
// audio as a datagram). Never answered: the service forwards or drops it.
struct MediaCall {
  TrackSource source = TrackSource::camera;
  MediaFrame frame;
};
// A subscriber that lost units of a video track asks for a fresh keyframe.
struct KeyframeCall {
  std::string trackSid;
};

using ClientRecord = std::variant<JoinCall, PublishCall, SwitchCall, UpdateCall, SubscribeCall, VolumeCall, LeaveCall,
                                  GrantCall, MediaCall, KeyframeCall, ServerDataCall>;

// The service's answers; events travel as RoomEvent values (all but
// VideoFrameReceived, which pictures do not take this way).
struct JoinedAnswer {
  std::uint32_t requestId = 0;
  std::uint32_t maximumDataPayloadBytes = 0;
  RoomSnapshot room;
};
struct DoneAnswer {
  std::uint32_t requestId = 0;
};
struct TrackAnswer {
  std::uint32_t requestId = 0;
  std::optional<TrackInfo> track;
};
struct ErrorAnswer {
  std::uint32_t requestId = 0;
  RoomErrorCode code = RoomErrorCode::publishFailed;
  std::string message;
};

// A unit of a track the client is subscribed to, as its publisher sent it.
struct TrackMedia {
  std::string trackSid;
  MediaFrame frame;
};
// To a publisher: a subscriber of its track from `source` needs a keyframe.
struct KeyframeRequest {
  TrackSource source = TrackSource::camera;
};

using ServiceRecord =
    std::variant<JoinedAnswer, DoneAnswer, TrackAnswer, ErrorAnswer, RoomEvent, TrackMedia, KeyframeRequest>;

// Whether an event has a record (pictures do not).
bool travels(const RoomEvent& event);

// The record without its length prefix (as a datagram carries it).
// std::invalid_argument for an event that does not travel or a value
// outside the limits (the decoder would refuse it).
std::vector<std::uint8_t> encode(const ClientRecord& record);
std::vector<std::uint8_t> encode(const ServiceRecord& record);
// The record with its length prefix, as the stream carries it.
std::vector<std::uint8_t> framed(std::span<const std::uint8_t> record);

// The length a prefix announces, if it is not 0 and not above `limit`.
WireResult<std::size_t> decodeLength(std::span<const std::uint8_t, kLengthPrefixBytes> prefix, std::size_t limit);

// Strict: every length within its limit, texts UTF-8, enumerations known,
// nothing left over.
WireResult<ClientRecord> decodeClientRecord(std::span<const std::uint8_t> record, std::size_t maximumPayloadBytes);
WireResult<ServiceRecord> decodeServiceRecord(std::span<const std::uint8_t> record, std::size_t maximumPayloadBytes);

// Cuts a stream's bytes into records. It holds only bytes that arrived
// (never what a prefix announces), and refuses a prefix over the limit as
// soon as its four bytes are in, so a peer can make it hold at most one
// record under the limit plus what one read brings.
class RecordAssembler {
 public:
  explicit RecordAssembler(std::size_t limit) : limit_(limit) {}

  // Applies to records whose prefix has not been read yet.
  void setLimit(std::size_t limit) { limit_ = limit; }
  void append(std::span<const std::uint8_t> bytes);
  // The next whole record, nothing while one is incomplete, or the reason
  // the stream is unusable.
  WireResult<std::optional<std::vector<std::uint8_t>>> next();
  std::size_t heldBytes() const { return buffer_.size() - start_; }

 private:
  std::size_t limit_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
};

}  // namespace qel::platform::room::wire
