/*
 * Turns one SECONDS:CHANGE text into a ScheduledChange and writes a change back in the same
 * spelling. Parsing cuts at the first colon to get the time, then at the first equals sign after
 * it to get the value, and the change's name decides how that value is read. The first part that
 * does not fit ends the parse with a message quoting the whole text.
 */
#include "publish_schedule.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace qel::publish {
namespace {

std::optional<double> parseSeconds(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "2s" is caught only by comparing the
  // end. It also reads "inf" and "nan", which the finite check turns away.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<int> parseInt(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Far enough for any test run, and small enough to stay exact in microseconds.
constexpr double kLatestChangeSeconds = 86400;

}  // namespace

std::expected<ScheduledChange, std::string> parseScheduledChange(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected(fmt::format("invalid change {}: SECONDS:CHANGE", text));
  ScheduledChange change;
  const auto at = parseSeconds(text.substr(0, colon));
  if (!at || *at < 0 || *at > kLatestChangeSeconds)
    return std::unexpected(fmt::format("invalid change time in {}: seconds from 0 to 86400", text));
  change.atSeconds = *at;
  const std::string_view what = text.substr(colon + 1);
  const auto equals = what.find('=');
  // Without an equals sign the count is npos, so the name is the whole remainder, as "restart"
  // needs.
  const std::string_view name = what.substr(0, equals);
  const std::string_view value = equals == std::string_view::npos ? std::string_view{} : what.substr(equals + 1);
  if (name == "restart" && equals == std::string_view::npos) {
    change.kind = ScheduledChange::Kind::restart;
  } else if (name == "transfer") {
    const auto transfer = programmeTransferNamed(value);
    if (!transfer) return std::unexpected(fmt::format("unknown transfer in {} (sdr, hlg or pq)", text));
    change.kind = ScheduledChange::Kind::transfer;
    change.transfer = *transfer;
  } else if (name == "size") {
    const auto x = value.find('x');
    // For "960x540" this gives 960 and 540. "960x540x2" fails, because "540x2" is not read to its
    // end.
    const auto width = x == std::string_view::npos ? std::nullopt : parseInt(value.substr(0, x));
    const auto height = x == std::string_view::npos ? std::nullopt : parseInt(value.substr(x + 1));
    if (!width || !height) return std::unexpected(fmt::format("invalid size in {} (WxH)", text));
    change.kind = ScheduledChange::Kind::size;
    change.width = *width;
    change.height = *height;
  } else if (name == "pause") {
    const auto seconds = parseSeconds(value);
    if (!seconds || !(*seconds > 0) || *seconds > kLatestChangeSeconds)
      return std::unexpected(fmt::format("invalid pause in {}: a positive number of seconds", text));
    change.kind = ScheduledChange::Kind::pause;
    change.pauseSeconds = *seconds;
  } else {
    return std::unexpected(
        fmt::format("unknown change in {} (transfer=T, size=WxH, pause=SECONDS or restart)", text));
  }
  return change;
}

// Writes only the fields that belong to the kind. The times are printed with the shortest digits
// that read back to the same double, so parsing the result gives the same times.
std::string describeScheduledChange(const ScheduledChange& change) {
  switch (change.kind) {
    case ScheduledChange::Kind::transfer:
      return fmt::format("{}:transfer={}", change.atSeconds, programmeTransferName(change.transfer));
    case ScheduledChange::Kind::size: return fmt::format("{}:size={}x{}", change.atSeconds, change.width, change.height);
    case ScheduledChange::Kind::pause: return fmt::format("{}:pause={}", change.atSeconds, change.pauseSeconds);
    case ScheduledChange::Kind::restart: return fmt::format("{}:restart", change.atSeconds);
  }
  return "";
}

}  // namespace qel::publish
