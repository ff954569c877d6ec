// The two values of the sending side that the session-quality report carries:
// one window of quality measurements (sent) and the service's summary of the
// viewers (received).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data/json.hpp"

namespace qel::services {

// What every window says of the system it was sent from.
inline constexpr std::string_view kStreamerQualityClient = "linux";

// The application's version as the build states it (QEL_BUNDLE_VERSION);
// absent when the build sets none.
std::optional<std::string> streamerAppVersion();

struct StreamerQualityWindow {
  struct Signal {
    std::string codec;
    std::int64_t width = 0;
    std::int64_t height = 0;
    double fps = 0;
    std::int64_t bitDepth = 0;
    std::string chroma;
    std::string transfer;
    std::string transport;
    std::string client;
    std::optional<std::string> appVersion;

    friend bool operator==(const Signal&, const Signal&) = default;
  };

  std::map<std::string, double> metrics;
  Signal signal;

  // {"metrics": {...}, "signal": {"codec", "width", "height", "fps", "chroma",
  // "transfer", "transport", "client", "bit_depth", "app_version"}}, the last
  // left out when absent. A number JSON cannot hold (NaN, infinity) cannot be
  // written: the reason is returned instead.
  std::expected<platform::Json, std::string> toJson() const;
  // The same as compact text with the signal's keys in the order above (the
  // service reads them in that order; a Json value keeps its keys sorted).
  // The metrics' order is not fixed. Text that is not valid UTF-8 cannot be
  // written either.
  std::expected<std::string, std::string> toJsonText() const;

  friend bool operator==(const StreamerQualityWindow&, const StreamerQualityWindow&) = default;
};

struct StreamerViewerHealth {
  std::string streamerStage;
  std::int64_t viewersReporting = 0;
  std::int64_t viewersStruggling = 0;
  std::string worstStage;

  // All four members required: "streamer_stage", "viewers_reporting",
  // "viewers_struggling", "worst_stage".
  static platform::JsonResult<StreamerViewerHealth> fromJson(const platform::Json& value);

  friend bool operator==(const StreamerViewerHealth&, const StreamerViewerHealth&) = default;
};

}  // namespace qel::services
