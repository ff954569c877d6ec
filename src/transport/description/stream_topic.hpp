// The data-channel topics of a stream session. There are two families of
// the same six roles: "qel/..." for colour rooms and "editorial/..." for
// editorial rooms. A sender fixes one family for its whole session; every
// receiver accepts both and answers in the family it has heard.
//
// Topic texts are matched exactly ("editorial/Stream" or "qel/colour" are
// no topic at all).
//
// Thread note: constants and plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/session_profile.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::transport {

// The "qel/..." family; its cases also name the six roles.
enum class StreamTopic : std::uint8_t { metadata, colorMetadata, timecode, video, audio, control };

// The "editorial/..." family.
enum class EditorialTopic : std::uint8_t { stream, audio, metadata, color, timecode, control };

enum class P2PTransportError : std::uint8_t { notConnected };

// The editorial topic that plays the same role, and back.
EditorialTopic editorialTopic(StreamTopic role);
StreamTopic streamTopicRole(EditorialTopic topic);

// The role of a received topic of either family; nothing for any other text.
std::optional<StreamTopic> topicRole(std::string_view topic);

// Whether a received topic belongs to the editorial family.
bool isEditorialTopic(std::string_view topic);

// The six topic texts a sender uses for its whole session.
struct StreamTopicFamily {
  std::string_view video;
  std::string_view audio;
  std::string_view metadata;
  std::string_view color;
  std::string_view timecode;
  std::string_view control;

  static StreamTopicFamily editorial();
  static StreamTopicFamily standard();  // the "qel/..." family
  // Editorial rooms use the editorial family, every other room the other.
  static StreamTopicFamily forRoomType(core::SessionType roomType);

  // The text of a role in this family.
  std::string_view topic(StreamTopic role) const;

  friend bool operator==(const StreamTopicFamily&, const StreamTopicFamily&) = default;
};

// A receiver's view of its peer's family: the standard family until any
// "editorial/..." topic arrives, the editorial family from then on. The
// family also names the room type its descriptions are checked against.
struct ReceivedTopicFamily {
  bool editorial = false;

  void noteReceived(std::string_view topic) {
    if (isEditorialTopic(topic)) editorial = true;
  }
  StreamTopicFamily family() const {
    return editorial ? StreamTopicFamily::editorial() : StreamTopicFamily::standard();
  }
  core::SessionType roomType() const { return editorial ? core::SessionType::editorial : core::SessionType::colour; }

  friend bool operator==(const ReceivedTopicFamily&, const ReceivedTopicFamily&) = default;
};

}  // namespace qel::transport

namespace qel::platform {
template <>
struct WireNames<transport::StreamTopic> {
  static constexpr std::array<std::string_view, 6> texts{"qel/metadata", "qel/color", "qel/timecode",
                                                         "qel/video",    "qel/audio", "qel/control"};
};
template <>
struct WireNames<transport::EditorialTopic> {
  static constexpr std::array<std::string_view, 6> texts{"editorial/stream", "editorial/audio",    "editorial/metadata",
                                                         "editorial/color",  "editorial/timecode", "editorial/control"};
};
}  // namespace qel::platform
