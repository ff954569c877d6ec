#include "conference/review/session_review_text_rules.hpp"

#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "conference/review/session_review_protocol.hpp"
#include "core/whitespace_trim.hpp"
#include "platform/data/iso8601.hpp"
#include "services/room_info.hpp"

namespace qel::conference {
namespace {

bool isReviewHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isReviewDigit(char c) { return c >= '0' && c <= '9'; }

bool allReviewHexDigits(std::string_view text) {
  for (const char c : text) {
    if (!isReviewHexDigit(c)) return false;
  }
  return true;
}

// The zone of an internet date-time: "Z" or "+HH:MM" / "-HH:MM". The shared
// ISO 8601 reader also takes "+HHMM", which this form does not.
bool endsInInternetZone(std::string_view text) {
  if (text.ends_with('Z')) return true;
  if (text.size() < 6) return false;
  const std::string_view zone = text.substr(text.size() - 6);
  return (zone[0] == '+' || zone[0] == '-') && isReviewDigit(zone[1]) && isReviewDigit(zone[2]) && zone[3] == ':' &&
         isReviewDigit(zone[4]) && isReviewDigit(zone[5]);
}

}  // namespace

std::optional<std::string> canonicalSessionReviewRoomID(const std::optional<std::string>& text) {
  return services::canonicalRoomID(text);
}

bool isValidSessionReviewIdentifier(std::string_view text) {
  if (text.empty() || text.size() > std::size_t(SessionReviewProtocol::maxIdentifierLength)) return false;
  for (const char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !isReviewDigit(c) && c != '-' && c != '.' && c != '_' && c != ':') return false;
  }
  return true;
}

std::optional<std::int64_t> canonicalDecimalInt64(std::string_view text) {
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (!isReviewDigit(c)) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Only the number's own rendering counts: "007" and "-0" read but differ.
  char rendered[24];
  const auto written = std::to_chars(std::begin(rendered), std::end(rendered), value);
  if (std::string_view(rendered, std::size_t(written.ptr - rendered)) != text) return std::nullopt;
  return value;
}

bool isReviewSHA256Hex(std::string_view text) { return text.size() == 64 && allReviewHexDigits(text); }

bool isValidReviewStillSize(std::int64_t width, std::int64_t height) {
  const std::int64_t side = SessionReviewProtocol::maxStillDimension;
  if (width < 1 || width > side || height < 1 || height > side) return false;
  return width * height <= SessionReviewProtocol::maxStillPixels;
}

bool isReviewColorHex(std::string_view text) {
  return (text.size() == 7 || text.size() == 9) && text.front() == '#' && allReviewHexDigits(text.substr(1));
}

bool isReviewTimestamp(std::string_view text) {
  if (text.empty() || !endsInInternetZone(text)) return false;
  return platform::parseIso8601(text).has_value();
}

std::string formatSessionReviewMediaTime(std::string_view mediaTimeMicroseconds) {
  const auto value = canonicalDecimalInt64(mediaTimeMicroseconds);
  if (!value || *value < 0) return "00:00:00.000";
  const std::int64_t n = *value;
  const std::int64_t hours = n / 3'600'000'000;
  const std::int64_t minutes = (n / 60'000'000) % 60;
  const std::int64_t seconds = (n / 1'000'000) % 60;
  const std::int64_t milliseconds = (n / 1000) % 1000;
  char text[64];
  if (n < 36'000'000'000) {
    std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64, hours, minutes, seconds,
                  milliseconds);
  } else {
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64, hours, minutes, seconds,
                  milliseconds);
  }
  return text;
}

}  // namespace qel::conference
