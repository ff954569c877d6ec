#include "media/streamer_color_preferences.hpp"

#include <utility>

#include "platform/data/json_object_reader.hpp"
#include "platform/data/wire_enum_json.hpp"

namespace qel::media {
namespace {

using platform::Json;

// A member read with the strict readers; absent, null or undecodable all
// give none, since every member here has a fallback.
template <class Reader>
auto streamerPreferenceMember(const Json& object, std::string_view key, Reader read)
    -> std::optional<platform::JsonReadType<Reader>> {
  const Json* member = platform::findJsonMember(object, key);
  if (member == nullptr) return std::nullopt;
  auto value = read(*member, key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> streamerPreferenceText(const Json& object, std::string_view key) {
  return streamerPreferenceMember(object, key, platform::jsonString);
}

template <class E>
std::optional<E> streamerPreferenceWire(const Json& object, std::string_view key) {
  return streamerPreferenceMember(object, key, platform::jsonWireEnum<E>);
}

ViewerColorProfile streamerPreferenceProfile(const Json& object, std::string_view key, std::string_view legacyKey) {
  if (const auto text = streamerPreferenceText(object, key)) {
    if (const auto profile = viewerColorProfile(*text)) return *profile;
  }
  if (const auto legacy = streamerPreferenceText(object, legacyKey)) {
    if (const auto profile = viewerColorProfileFromLegacyStyle(*legacy)) return *profile;
  }
  return ViewerColorProfile::displayProfile;
}

}  // namespace

platform::JsonResult<StreamerColorPreferences> StreamerColorPreferences::fromJson(const Json& value,
                                                                                  std::string_view path) {
  if (auto object = platform::requireJsonObject(value, path); !object) return std::unexpected(object.error());

  StreamerColorPreferences preferences;
  preferences.viewerColorProfile = streamerPreferenceProfile(value, "viewerColorProfile", "rec709PreviewStyle");
  preferences.ndiViewerColorProfile =
      streamerPreferenceProfile(value, "ndiViewerColorProfile", "ndiRec709PreviewStyle");

  std::optional<core::SignalRange> legacyOverride;
  if (streamerPreferenceMember(value, "sourceOverrideEnabled", platform::jsonBool).value_or(false)) {
    legacyOverride =
        streamerPreferenceWire<core::SignalRange>(value, "sourceOverrideRange").value_or(core::SignalRange::video);
  }

  if (const auto levels = streamerPreferenceWire<color::InputDataLevels>(value, "inputDataLevels")) {
    preferences.inputDataLevels = *levels;
  } else {
    preferences.inputDataLevels = color::inputDataLevels(legacyOverride);
  }
  preferences.streamDataLevels =
      streamerPreferenceWire<core::SignalRange>(value, "signalRange").value_or(core::SignalRange::video);
  return preferences;
}

}  // namespace qel::media
