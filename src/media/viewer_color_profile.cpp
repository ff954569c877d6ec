#include "media/viewer_color_profile.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace qel::media {
namespace {

constexpr std::array<std::string_view, 3> kProfileRawValues{"displayProfile", "displayNative", "sRGBPreview"};

}  // namespace

std::string_view rawValue(ViewerColorProfile profile) { return kProfileRawValues[static_cast<std::size_t>(profile)]; }

std::optional<ViewerColorProfile> viewerColorProfile(std::string_view raw) {
  for (std::size_t i = 0; i < kProfileRawValues.size(); ++i) {
    if (kProfileRawValues[i] == raw) return static_cast<ViewerColorProfile>(i);
  }
  return std::nullopt;
}

std::optional<ViewerColorProfile> viewerColorProfileFromLegacyStyle(std::string_view legacyStyle) {
  if (legacyStyle == "reference") return ViewerColorProfile::displayProfile;
  if (legacyStyle == "ndiMonitor") return ViewerColorProfile::displayNative;
  if (legacyStyle == "desktop") return ViewerColorProfile::sRGBPreview;
  return std::nullopt;
}

bool isColorManaged(ViewerColorProfile profile) { return profile != ViewerColorProfile::displayNative; }

ViewerColorProfile loadViewerColorProfile(platform::KeyValueStore& defaults) {
  if (const auto stored = defaults.getText(kViewerColorProfileStorageKey)) {
    if (const auto profile = viewerColorProfile(*stored)) return *profile;
  }

  std::optional<ViewerColorProfile> migrated;
  if (const auto style = defaults.getText(kLegacyRec709DisplayStyleKey)) {
    migrated = viewerColorProfileFromLegacyStyle(*style);
  }
  if (!migrated) {
    // The store is typed: anything but a stored boolean reads as absent.
    const auto desktop = defaults.getBoolean(kLegacyRec709DesktopDisplayKey);
    if (!desktop) return ViewerColorProfile::displayProfile;
    migrated = *desktop ? ViewerColorProfile::sRGBPreview : ViewerColorProfile::displayProfile;
  }

  // The older keys go only once the new one is stored, so a failed write
  // loses nothing.
  if (defaults.setText(kViewerColorProfileStorageKey, rawValue(*migrated))) {
    (void)defaults.remove(kLegacyRec709DisplayStyleKey);
    (void)defaults.remove(kLegacyRec709DesktopDisplayKey);
  }
  return *migrated;
}

platform::Json toJson(ViewerColorProfile profile) { return platform::Json(std::string(rawValue(profile))); }

platform::JsonResult<ViewerColorProfile> readViewerColorProfile(const platform::Json& value, std::string_view path) {
  auto text = platform::readJsonString(value, path);
  if (!text) return std::unexpected(text.error());
  if (auto profile = viewerColorProfile(*text)) return *profile;
  return std::unexpected(platform::JsonError::dataCorrupted(path, "unknown viewer colour profile"));
}

}  // namespace qel::media
