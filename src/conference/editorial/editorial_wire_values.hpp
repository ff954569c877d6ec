// Value rules shared by chat messages and saved comments: the timecode
// pinned to a comment and the time a message was sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qel::conference {

// A string that, trimmed, reads HH:MM:SS:FF or HH:MM:SS;FF (two or three
// hour digits; any Unicode decimal digit; no ranges): the trimmed text.
// Anything else, absence included: none.
std::optional<std::string> normalizedEditorialTimecode(const nlohmann::json* value);

// A positive finite number as seconds since 2001 (below 1.2e9), seconds since
// 1970 (below 1e10) or milliseconds, kept when within one day of `now`
// (milliseconds since 1970), rounded half away from zero; otherwise `now`.
std::int64_t normalizedEditorialTimestamp(const nlohmann::json* value, std::int64_t now);

}  // namespace qel::conference
