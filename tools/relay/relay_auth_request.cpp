/*
 * Encodes, decodes and describes the request that opens a relay connection. The reader is a state
 * machine that keeps its step, its partial length and the count of bytes still due between calls,
 * so the input may be split anywhere. The caller feeds it until the status leaves needMore, and
 * calls finish() when the stream ends. Once complete or failed, the status no longer changes.
 */
#include "relay/relay_auth_request.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/data/utf8_validation.hpp"

namespace qel::relay {

static_assert(kMaxRoomName == 256, "the roomTooLong description names the limit");

const char* description(RelayAuthRequestError error) {
  switch (error) {
    case RelayAuthRequestError::unsupportedVersion: return "unsupported relay protocol version";
    case RelayAuthRequestError::truncated: return "auth request ended early";
    case RelayAuthRequestError::roomTooLong: return "room name longer than 256 bytes";
  }
  // Reached only by a value outside the enumeration.
  return "invalid auth request";
}

std::string printableRoom(std::string_view room) {
  constexpr std::size_t kShown = 64;
  const bool cut = room.size() > kShown;
  if (cut) {
    // A UTF-8 character has at most four bytes, so a cut leaves at most three stray ones and three
    // removals are enough. If the name is still invalid after that, it is not text and its high
    // bytes are escaped below.
    room = room.substr(0, kShown);
    // Cut on a character boundary when the name is text.
    for (int i = 0; i < 3 && !platform::isValidUtf8(room); ++i) room.remove_suffix(1);
  }
  const bool utf8 = platform::isValidUtf8(room);
  std::string out;
  const auto escape = [&](unsigned char byte) { out += fmt::format("\\x{:02X}", byte); };
  for (std::size_t i = 0; i < room.size(); ++i) {
    const auto byte = static_cast<unsigned char>(room[i]);
    // Doubling the backslash keeps a name that literally contains "\x0A" apart from an escaped
    // line break.
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && !utf8)) {
      escape(byte);
    } else if (byte == 0xC2 && i + 1 < room.size() && static_cast<unsigned char>(room[i + 1]) <= 0x9F) {
      // A C1 control (U+0080..U+009F), two bytes in UTF-8.
      escape(byte);
      // Steps over the second byte as well, so U+0085 comes out as "\xC2\x85". Invalid text never
      // gets here, because its 0xC2 was escaped by the branch above.
      escape(static_cast<unsigned char>(room[++i]));
    } else {
      out.push_back(room[i]);
    }
  }
  if (cut) out += "...";
  return out;
}

std::string encodeRelayAuthRequest(const RelayAuthRequest& request) {
  std::string out;
  const auto appendText = [&](const std::string& text) {
    // The length must fit its two bytes, high byte first: 300 is written as 0x01 0x2C.
    const std::size_t size = std::min<std::size_t>(text.size(), 0xFFFF);
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xFF));
    out.append(text, 0, size);
  };
  out.push_back(static_cast<char>(request.version));
  appendText(request.token);
  appendText(request.room);
  return out;
}

void RelayAuthRequestReader::fail(RelayAuthRequestError error) {
  status_ = Status::failed;
  error_ = error;
}

// A length has been read: the text it announces comes next (or the step
// after it, for an empty text). A room name over the limit ends the request
// here, before the relay holds any of it.
void RelayAuthRequestReader::afterLength() {
  // The bytes 0x01 0x2C give 300, which is fine for a token but fails a room name.
  remaining_ = (std::size_t{lengthBytes_[0]} << 8) | lengthBytes_[1];
  lengthHave_ = 0;
  step_ = step_ == Step::tokenLength ? Step::token : Step::room;
  if (step_ == Step::room && remaining_ > kMaxRoomName) {
    fail(RelayAuthRequestError::roomTooLong);
    return;
  }
  // An empty text has no bytes to wait for, so its step is passed over here. That also guarantees
  // that the text steps in feed() have at least one byte due and each pass makes progress.
  if (remaining_ == 0 && step_ == Step::token) step_ = Step::roomLength;
  if (remaining_ == 0 && step_ == Step::room) status_ = Status::complete;
}

// A rejected version byte still counts as used.
std::size_t RelayAuthRequestReader::feed(std::span<const std::uint8_t> bytes) {
  std::size_t used = 0;
  while (status_ == Status::needMore && used < bytes.size()) {
    switch (step_) {
      case Step::version: {
        const std::uint8_t version = bytes[used++];
        if (version < 1 || version > 3) {
          fail(RelayAuthRequestError::unsupportedVersion);
          return used;
        }
        request_.version = version;
        step_ = Step::tokenLength;
        break;
      }
      case Step::tokenLength:
      case Step::roomLength:
        // The two length bytes may arrive in separate calls; lengthHave_ remembers how many are
        // in.
        lengthBytes_[lengthHave_++] = bytes[used++];
        if (lengthHave_ == 2) afterLength();
        break;
      case Step::token:
      case Step::room: {
        // With 5 bytes due and 3 at hand it takes 3 and leaves 2 for the next call; with 8 at hand
        // it takes 5 and leaves the rest unread.
        const std::size_t take = std::min(remaining_, bytes.size() - used);
        std::string& text = step_ == Step::token ? request_.token : request_.room;
        text.append(reinterpret_cast<const char*>(bytes.data() + used), take);
        used += take;
        remaining_ -= take;
        if (remaining_ == 0) {
          if (step_ == Step::token) {
            step_ = Step::roomLength;
          } else {
            status_ = Status::complete;
          }
        }
        break;
      }
    }
  }
  return used;
}

void RelayAuthRequestReader::finish() {
  // A request already complete or failed keeps its status and error.
  if (status_ == Status::needMore) fail(RelayAuthRequestError::truncated);
}

}  // namespace qel::relay
