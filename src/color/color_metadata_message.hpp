// The colour side-channel message: a stream's whole colour configuration as
// UTF-8 JSON, sent on the stream's colour topic and in the transports'
// sideband records (subtype 2).
//
//   {"type":"color_metadata","configuration":{...}}
//
// Decoding is strict about presence and types (both keys required, null
// counts as missing) and ignores unknown keys. The "type" text is read but
// never compared: the topic or sideband subtype already says what it is.
//
// Thread note: a plain value, safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "color/color_configuration.hpp"
#include "platform/data/json.hpp"

namespace qel::color {

struct ColorMetadataMessage {
  static constexpr std::string_view messageType = "color_metadata";

  std::string type{messageType};
  ColorConfiguration configuration{};

  ColorMetadataMessage() = default;
  explicit ColorMetadataMessage(ColorConfiguration configuration) : configuration(std::move(configuration)) {}

  // Compact JSON. Fails (dataCorrupted) on a non-finite number or text that
  // is not UTF-8, which JSON cannot carry.
  std::expected<std::vector<std::uint8_t>, platform::JsonError> encoded() const;
  static platform::JsonResult<ColorMetadataMessage> decode(std::span<const std::uint8_t> bytes);

  platform::Json toJson() const;
  static platform::JsonResult<ColorMetadataMessage> fromJson(const platform::Json& value, std::string_view path = {});

  friend bool operator==(const ColorMetadataMessage&, const ColorMetadataMessage&) = default;
};

// What a stream receiver does with the bytes of a colour message: decode
// them; on failure log "Failed to decode color metadata: <error>" to the
// "qel.color" logger (warning) and give no value (the message is dropped);
// on success log "Received color metadata: <the configuration as JSON>"
// (debug: senders repeat it) and give the message for the receiver to
// publish.
std::optional<ColorMetadataMessage> decodeReceivedColorMetadata(std::span<const std::uint8_t> bytes);

}  // namespace qel::color
