// The small rules over texts that session review applies wherever ids,
// numbers, digests, sizes, colours and times arrive from the service or the
// room. All are total: bad input gives false or no value.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::conference {

// Trimmed of white space and line breaks, a canonical UUID, lower-cased.
std::optional<std::string> canonicalSessionReviewRoomID(const std::optional<std::string>& text);

// 1 to 128 bytes, each A-Z, a-z, 0-9, "-", ".", "_" or ":".
bool isValidSessionReviewIdentifier(std::string_view text);

// An optional "-" and at least one digit, nothing else, written exactly as
// the number's own decimal form (no "007", no "-0"), within 64 bits.
std::optional<std::int64_t> canonicalDecimalInt64(std::string_view text);

// 64 hexadecimal digits of either case.
bool isReviewSHA256Hex(std::string_view text);

// 1 to 1920 pixels a side and at most 1920 × 1080 pixels.
bool isValidReviewStillSize(std::int64_t width, std::int64_t height);

// "#RRGGBB" or "#RRGGBBAA", hexadecimal digits of either case.
bool isReviewColorHex(std::string_view text);

// An internet date-time (full date, "T", full time, optional fraction, then
// "Z" or an offset written with a colon).
bool isReviewTimestamp(std::string_view text);

// "HH:MM:SS.mmm" of a media time in microseconds, truncated; from 10 hours
// on the hours take as many digits as they need. A text that is no
// canonical number, or a negative one, shows as "00:00:00.000".
std::string formatSessionReviewMediaTime(std::string_view mediaTimeMicroseconds);

}  // namespace qel::conference
