// Packet coding of the editorial topics: one compact JSON object per packet,
// written within a byte cap and read only up to 15360 bytes, and the strict
// readers every editorial message uses (a boolean is never a number, a
// number never a boolean, no type converts to a string).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/data/json.hpp"

namespace qel::conference {

using EditorialPacket = std::vector<std::uint8_t>;

inline constexpr std::size_t kEditorialMaximumPacketBytes = 15360;

// The object written compactly, or none when it is no object, holds text
// that is not UTF-8 or a number that is not finite, or is larger than the
// cap. Caps are measured on the bytes produced ("/" is written unescaped).
std::optional<EditorialPacket> encodeEditorialJSON(const platform::Json& object, std::size_t maximumByteCount);

// The packet as a JSON object; none for an empty or over-size packet,
// invalid JSON or UTF-8, or a top level that is no object.
std::optional<platform::Json> decodeEditorialJSONObject(std::span<const std::uint8_t> packet);

// A member that is present, null included (null is a value of the wrong type
// for every reader, not an absence).
const platform::Json* editorialMember(const platform::Json& object, std::string_view key);

// The member when it is a JSON string.
const std::string* editorialString(const platform::Json& object, std::string_view key);

// The member when it is JSON true or false.
std::optional<bool> editorialBool(const platform::Json& object, std::string_view key);

// A JSON number (never true or false) as a double; with `finite`,
// infinities and NaN are refused.
std::optional<double> editorialNumber(const platform::Json* value, bool finite);

}  // namespace qel::conference
