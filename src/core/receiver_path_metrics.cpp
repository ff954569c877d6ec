/*
 * Turns one set of path measurements into display rows and into JSON, and reads that JSON back.
 * Writing and reading share the key constants and caseKey, so the kind of a round trip is spelled
 * the same way in both directions. Reading passes each member through a JsonObjectReader, whose
 * finish gives the result or the error; readRoundTrip serves as the nested reader for the one
 * member that is itself an object.
 */
#include "core/receiver_path_metrics.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/data/json_object_reader.hpp"
#include "platform/data/wire_enum_json.hpp"

namespace qel::core {
namespace {

using platform::Json;
using platform::JsonError;
using platform::JsonResult;
using RoundTrip = ReceiverPathMetrics::RoundTrip;

constexpr std::string_view transportKey = "transport";
constexpr std::string_view authenticationKey = "authentication";

std::string_view caseKey(RoundTrip::Kind kind) {
  return kind == RoundTrip::Kind::transport ? transportKey : authenticationKey;
}

// printf's rounding, as the display has always shown these numbers.
template <class... Args>
std::string printed(const char* format, Args... args) {
  // Room for 63 characters and the terminator. snprintf returns the length the whole text would
  // have had, so the min below keeps the copy inside the buffer: 1e100 as "%.0f ms" needs 104
  // characters, of which 63 are kept.
  std::array<char, 64> text{};
  const int length = std::snprintf(text.data(), text.size(), format, args...);
  if (length < 0) return {};
  return std::string(text.data(), std::min<std::size_t>(static_cast<std::size_t>(length), text.size() - 1));
}

// An enumeration with a payload codes as an object whose one member names
// the case. Members that name no case are not counted, so an object with
// none of the two, or both, is refused with the same words.
JsonResult<RoundTrip> readRoundTrip(const Json& value, std::string_view path) {
  if (!value.is_object()) return std::unexpected(JsonError::typeMismatch(path, "a dictionary"));
  const bool hasTransport = value.contains(transportKey);
  const bool hasAuthentication = value.contains(authenticationKey);
  if (hasTransport == hasAuthentication) {
    return std::unexpected(
        JsonError{JsonError::Kind::typeMismatch, std::string(path), "Invalid number of keys found, expected one."});
  }
  const RoundTrip::Kind kind = hasTransport ? RoundTrip::Kind::transport : RoundTrip::Kind::authentication;
  const std::string casePath = platform::joinJsonPath(path, caseKey(kind));
  // The check above leaves exactly one of the two keys present, so at() finds its member.
  const Json& payload = value.at(std::string(caseKey(kind)));
  RoundTrip roundTrip{.kind = kind};
  platform::JsonObjectReader reader(payload, casePath);
  reader.required("milliseconds", platform::jsonDouble, roundTrip.milliseconds);
  return reader.finish(roundTrip);
}

}  // namespace

std::vector<ReceiverPathMetrics::DisplayRow> ReceiverPathMetrics::displayRows(bool compact) const {
  std::vector<DisplayRow> rows;
  if (roundTrip) {
    const std::string routeName(platform::toWire(route));
    const bool authentication = roundTrip->kind == RoundTrip::Kind::authentication;
    // Values under 1 get their own text because "%.0f" would print 0.4 as "0 ms".
    rows.push_back({routeName + (authentication ? " auth RTT" : " RTT"),
                    roundTrip->milliseconds < 1 ? "<1 ms" : printed("%.0f ms", roundTrip->milliseconds)});
  }
  if (audioLossPercent) {
    rows.push_back({compact ? "Audio loss" : "Audio packet loss", printed("%.2f%%", *audioLossPercent)});
  }
  return rows;
}

Json ReceiverPathMetrics::toJson() const {
  Json object{{"route", std::string(platform::toWire(route))}};
  if (roundTrip) {
    // The kind is written as the member's name, not as a value, which is the form readRoundTrip
    // tests for with contains.
    object["roundTrip"] =
        Json{{std::string(caseKey(roundTrip->kind)), Json{{"milliseconds", roundTrip->milliseconds}}}};
  }
  platform::putOptionalJsonMember(object, "audioLossPercent", audioLossPercent);
  return object;
}

JsonResult<ReceiverPathMetrics> ReceiverPathMetrics::fromJson(const Json& value, std::string_view path) {
  ReceiverPathMetrics metrics;
  platform::JsonObjectReader reader(value, path);
  reader.required("route", platform::jsonWireEnum<Route>, metrics.route);
  reader.optional("roundTrip", readRoundTrip, metrics.roundTrip);
  reader.optional("audioLossPercent", platform::jsonDouble, metrics.audioLossPercent);
  return reader.finish(std::move(metrics));
}

}  // namespace qel::core
