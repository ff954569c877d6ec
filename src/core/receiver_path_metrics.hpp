// The path over which the player currently receives its stream: the route,
// the round trip measured on it and the share of audio packets lost. The
// receivers build it on demand; the diagnostics report carries it to the
// statistics display and the bench trace, which is why it codes as JSON.
//
// Threads: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/json.hpp"
#include "platform/data/wire_enum.hpp"

namespace qel::core {

struct ReceiverPathMetrics {
  enum class Route : std::uint8_t { relay, direct };  // "Relay", "Direct"

  // A round trip in milliseconds: measured by the transport connection
  // itself, or (until it has one) the time the authentication exchange took.
  struct RoundTrip {
    enum class Kind : std::uint8_t { transport, authentication };
    Kind kind = Kind::transport;
    double milliseconds = 0;

    static RoundTrip transport(double milliseconds) { return {Kind::transport, milliseconds}; }
    static RoundTrip authentication(double milliseconds) { return {Kind::authentication, milliseconds}; }

    friend bool operator==(const RoundTrip&, const RoundTrip&) = default;
  };

  struct DisplayRow {
    std::string label;
    std::string value;

    friend bool operator==(const DisplayRow&, const DisplayRow&) = default;
  };

  Route route = Route::relay;
  std::optional<RoundTrip> roundTrip;
  std::optional<double> audioLossPercent;

  // Up to two rows: the round trip ("Relay RTT" / "Relay auth RTT", "12 ms"
  // or "<1 ms"), then the audio loss ("Audio loss" when compact, else
  // "Audio packet loss"; "2.50%").
  std::vector<DisplayRow> displayRows(bool compact) const;

  // {"route": "Relay", "roundTrip": {"transport": {"milliseconds": 12.5}},
  //  "audioLossPercent": 2.5}; absent members are left out.
  platform::Json toJson() const;
  static platform::JsonResult<ReceiverPathMetrics> fromJson(const platform::Json& value, std::string_view path = {});

  friend bool operator==(const ReceiverPathMetrics&, const ReceiverPathMetrics&) = default;
};

}  // namespace qel::core

namespace qel::platform {
template <>
struct WireNames<core::ReceiverPathMetrics::Route> {
  static constexpr std::array<std::string_view, 2> texts{"Relay", "Direct"};
};
}  // namespace qel::platform
