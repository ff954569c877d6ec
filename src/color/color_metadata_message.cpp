/*
 * Wraps a colour configuration's own JSON in a small typed envelope and turns it into bytes and
 * back. On the way out toJson builds the tree and encoded serialises it; on the way in decode
 * parses the bytes, then fromJson checks the envelope and leaves the inner object to
 * ColorConfiguration. decodeReceivedColorMetadata is the receiver's entry and turns a decoding
 * error into a log line and no value.
 */
#include "color/color_metadata_message.hpp"

#include "color/color_log.hpp"
#include "color/side_channel_json.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::color {

platform::Json ColorMetadataMessage::toJson() const {
  return platform::Json{{"type", type}, {"configuration", configuration.toJson()}};
}

platform::JsonResult<ColorMetadataMessage> ColorMetadataMessage::fromJson(const platform::Json& value,
                                                                          std::string_view path) {
  ColorMetadataMessage message;
  platform::JsonObjectReader reader(value, path);
  reader.required("type", platform::jsonString, message.type);
  // The member's path goes down with it, so an error deep in the configuration can be placed
  // within the whole message.
  reader.required(
      "configuration",
      [](const platform::Json& member, std::string_view memberPath) {
        return ColorConfiguration::fromJson(member, memberPath);
      },
      message.configuration);
  return reader.finish(std::move(message));
}

std::expected<std::vector<std::uint8_t>, platform::JsonError> ColorMetadataMessage::encoded() const {
  return detail::encodeSideChannelJson(toJson());
}

platform::JsonResult<ColorMetadataMessage> ColorMetadataMessage::decode(std::span<const std::uint8_t> bytes) {
  auto json = platform::parseJson(bytes);
  if (!json) return std::unexpected(json.error());
  return fromJson(*json);
}

std::optional<ColorMetadataMessage> decodeReceivedColorMetadata(std::span<const std::uint8_t> bytes) {
  auto message = ColorMetadataMessage::decode(bytes);
  if (!message) {
    colorLogger()->warn("Failed to decode color metadata: {}", message.error().description());
    return std::nullopt;
  }
  // Printing may fail; the fallback text keeps that from costing the receiver a message that
  // decoded well.
  colorLogger()->debug("Received color metadata: {}",
                       platform::dumpJson(message->configuration.toJson()).value_or("(not printable)"));
  return std::move(*message);
}

}  // namespace qel::color
