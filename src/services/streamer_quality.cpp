#include "services/streamer_quality.hpp"

#include <array>
#include <cmath>

#include "automation_build_info.hpp"
#include "platform/data/json_object_reader.hpp"

namespace qel::services {

namespace {

constexpr std::array<std::string_view, 10> kSignalKeyOrder = {
    "codec", "width", "height", "fps", "chroma", "transfer", "transport", "client", "bit_depth", "app_version"};

}  // namespace

std::optional<std::string> streamerAppVersion() {
  if (kAutomationBundleVersion.empty()) return std::nullopt;
  return std::string(kAutomationBundleVersion);
}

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

std::expected<std::string, std::string> StreamerQualityWindow::toJsonText() const {
  auto value = toJson();
  if (!value) return std::unexpected(value.error());
  const auto notText = std::unexpected(std::string("a signal text is not valid UTF-8"));
  auto text = platform::dumpJson((*value)["metrics"]);
  if (!text) return notText;
  std::string written = R"({"metrics":)" + *text + R"(,"signal":{)";
  const platform::Json& signalObject = (*value)["signal"];
  bool first = true;
  for (const std::string_view key : kSignalKeyOrder) {
    const auto member = signalObject.find(std::string(key));
    if (member == signalObject.end()) continue;
    text = platform::dumpJson(*member);
    if (!text) return notText;
    written += (first ? "\"" : ",\"") + std::string(key) + "\":" + *text;
    first = false;
  }
  return written + "}}";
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
