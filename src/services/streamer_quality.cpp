#include "services/streamer_quality.hpp"

#include <cmath>

#include "platform/data/json_object_reader.hpp"

namespace qel::services {

std::expected<platform::Json, std::string> StreamerQualityWindow::toJson() const {
  platform::Json metricsObject = platform::Json::object();
  for (const auto& [name, value] : metrics) {
    if (!std::isfinite(value)) return std::unexpected("metric " + name + " is not a finite number");
  }
  for (const auto& [name, value] : metrics) metricsObject[name] = value;
  if (!std::isfinite(signal.fps)) return std::unexpected(std::string("signal fps is not a finite number"));
  platform::Json signalObject = {
      {"codec", signal.codec},     {"width", signal.width},         {"height", signal.height},
      {"fps", signal.fps},         {"chroma", signal.chroma},       {"transfer", signal.transfer},
      {"transport", signal.transport}, {"client", signal.client}, {"bit_depth", signal.bitDepth},
  };
  platform::putOptionalJsonMember(signalObject, "app_version", signal.appVersion);
  return platform::Json{{"metrics", std::move(metricsObject)}, {"signal", std::move(signalObject)}};
}

platform::JsonResult<StreamerViewerHealth> StreamerViewerHealth::fromJson(const platform::Json& value) {
  StreamerViewerHealth health;
  platform::JsonObjectReader reader(value, "");
  reader.required("streamer_stage", platform::jsonString, health.streamerStage);
  reader.required("viewers_reporting", platform::jsonInteger<std::int64_t>, health.viewersReporting);
  reader.required("viewers_struggling", platform::jsonInteger<std::int64_t>, health.viewersStruggling);
  reader.required("worst_stage", platform::jsonString, health.worstStage);
  return reader.finish(std::move(health));
}

}  // namespace qel::services
