/*
 * Serialises a side-channel message in two steps: a depth-first search for NaN or infinity, then
 * the dump to bytes. The search has to come first, since the dump would succeed on such a number
 * and only a receiver would notice.
 */
#include "color/side_channel_json.hpp"
#include "platform/data/json_object_reader.hpp"

#include <cmath>
#include <optional>
#include <string>

namespace qel::color::detail {

namespace {

// The path of the first non-finite number below `value`, if any.
std::optional<std::string> nonFiniteMember(const platform::Json& value, const std::string& path) {
  // Integers cannot be non-finite, so they fall through to the final nullopt like strings and
  // booleans.
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) return path;
    return std::nullopt;
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (auto found = nonFiniteMember(member, platform::joinJsonPath(path, key))) return found;
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Indices go in brackets without a separator: the second element below samples is reported
      // as samples[1].
      if (auto found = nonFiniteMember(value[i], path + "[" + std::to_string(i) + "]")) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, platform::JsonError> encodeSideChannelJson(const platform::Json& value) {
  if (auto member = nonFiniteMember(value, {})) {
    return std::unexpected(platform::JsonError::dataCorrupted(*member, "Unable to encode a non-finite number in JSON"));
  }
  const auto text = platform::dumpJson(value);
  if (!text) return std::unexpected(platform::JsonError::dataCorrupted({}, "Unable to encode text that is not UTF-8"));
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

}  // namespace qel::color::detail
