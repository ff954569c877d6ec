/*
 * Maps between the six stream roles and the topic texts of both families. Received text is turned
 * into a role by topicRole, while a sender picks a StreamTopicFamily by room type and asks it for
 * the text of each role. The two enums list their cases in different orders, so conversions go by
 * name through switches, never by numeric value.
 */
#include "transport/description/stream_topic.hpp"

namespace qel::transport {

EditorialTopic editorialTopic(StreamTopic role) {
  switch (role) {
    case StreamTopic::metadata: return EditorialTopic::metadata;
    case StreamTopic::colorMetadata: return EditorialTopic::color;
    case StreamTopic::timecode: return EditorialTopic::timecode;
    case StreamTopic::video: return EditorialTopic::stream;
    case StreamTopic::audio: return EditorialTopic::audio;
    case StreamTopic::control: return EditorialTopic::control;
  }
  // Reached only by a value outside the enumerators, which then counts as control.
  return EditorialTopic::control;
}

StreamTopic streamTopicRole(EditorialTopic topic) {
  switch (topic) {
    case EditorialTopic::stream: return StreamTopic::video;
    case EditorialTopic::audio: return StreamTopic::audio;
    case EditorialTopic::metadata: return StreamTopic::metadata;
    case EditorialTopic::color: return StreamTopic::colorMetadata;
    case EditorialTopic::timecode: return StreamTopic::timecode;
    case EditorialTopic::control: return StreamTopic::control;
  }
  return StreamTopic::control;
}

std::optional<StreamTopic> topicRole(std::string_view topic) {
  // The families' prefixes differ, so at most one lookup can match and their order does not affect
  // the result.
  if (auto standard = platform::fromWire<StreamTopic>(topic)) return standard;
  if (auto editorial = platform::fromWire<EditorialTopic>(topic)) return streamTopicRole(*editorial);
  return std::nullopt;
}

// Tests the prefix only: "editorial/Stream" passes here although topicRole finds no role for it.
bool isEditorialTopic(std::string_view topic) { return topic.starts_with("editorial/"); }

StreamTopicFamily StreamTopicFamily::editorial() {
  using platform::toWire;
  // The values fill the fields by position (video, audio, metadata, color, timecode, control). All
  // are string views, so a swapped pair would still compile.
  return {toWire(EditorialTopic::stream), toWire(EditorialTopic::audio),    toWire(EditorialTopic::metadata),
          toWire(EditorialTopic::color),  toWire(EditorialTopic::timecode), toWire(EditorialTopic::control)};
}

StreamTopicFamily StreamTopicFamily::standard() {
  using platform::toWire;
  return {toWire(StreamTopic::video),         toWire(StreamTopic::audio),    toWire(StreamTopic::metadata),
          toWire(StreamTopic::colorMetadata), toWire(StreamTopic::timecode), toWire(StreamTopic::control)};
}

StreamTopicFamily StreamTopicFamily::forRoomType(core::SessionType roomType) {
  return roomType == core::SessionType::editorial ? editorial() : standard();
}

std::string_view StreamTopicFamily::topic(StreamTopic role) const {
  switch (role) {
    case StreamTopic::metadata: return metadata;
    case StreamTopic::colorMetadata: return color;
    case StreamTopic::timecode: return timecode;
    case StreamTopic::video: return video;
    case StreamTopic::audio: return audio;
    case StreamTopic::control: return control;
  }
  return control;
}

}  // namespace qel::transport
