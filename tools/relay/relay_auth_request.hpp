// The first message of every relay connection, read incrementally from the
// client's auth stream:
//
//   u8 version (1..3) | u16 token length | token | u16 room length | room
//
// The reader takes bytes as they arrive and grows its buffers only as far as
// the bytes it has seen, so a peer announcing 65,535 bytes and sending three
// costs three. A room name is a room key, never longer than kMaxRoomName:
// a longer announcement fails the request before any of its bytes are
// taken, so rooms (and what the relay remembers of them) stay small. Bytes
// after the request (records on a version-1 stream) are left to the caller.
//
// Thread note: plain values; one reader per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel::relay {

// The longest room name the relay takes: room keys are far shorter.
inline constexpr std::size_t kMaxRoomName = 256;

struct RelayAuthRequest {
  std::uint8_t version = 0;
  std::string token;
  std::string room;

  friend bool operator==(const RelayAuthRequest&, const RelayAuthRequest&) = default;
};

enum class RelayAuthRequestError : std::uint8_t {
  unsupportedVersion,  // first byte outside 1..3
  truncated,           // the stream ended before the request was whole
  roomTooLong,         // a room name longer than kMaxRoomName
};

const char* description(RelayAuthRequestError error);

// A room name as log lines show it: the name is the client's, so control
// characters (a forged line break, terminal escapes) and bytes that are not
// UTF-8 are escaped as \xNN, and a long name is cut to its first 64 bytes.
std::string printableRoom(std::string_view room);

// The request as bytes (tests and tools); token and room are cut at 65,535.
std::string encodeRelayAuthRequest(const RelayAuthRequest& request);

class RelayAuthRequestReader {
 public:
  enum class Status : std::uint8_t { needMore, complete, failed };

  // Takes bytes from `bytes`; returns how many were used (the rest belong
  // to whatever follows the request). Once complete or failed, takes none.
  std::size_t feed(std::span<const std::uint8_t> bytes);
  // The stream ended: a request still short is truncated.
  void finish();

  Status status() const { return status_; }
  const RelayAuthRequest& request() const { return request_; }
  RelayAuthRequestError error() const { return error_; }

 private:
  enum class Step : std::uint8_t { version, tokenLength, token, roomLength, room };

  void fail(RelayAuthRequestError error);
  void afterLength();

  Step step_ = Step::version;
  Status status_ = Status::needMore;
  RelayAuthRequestError error_ = RelayAuthRequestError::truncated;
  RelayAuthRequest request_;
  std::uint8_t lengthBytes_[2]{};
  std::size_t lengthHave_ = 0;
  std::size_t remaining_ = 0;  // bytes of the current text still to come
};

}  // namespace qel::relay
