// How the on-screen renderer presents SDR pictures, kept in user defaults
// under "player.viewerColorProfile". Older versions kept the choice as a
// preview-style text ("player.rec709DisplayStyle") or a desktop switch
// ("player.rec709DesktopDisplay"); load() carries those over once and
// removes them.
//
// Thread note: values and a store that locks itself; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/data/json.hpp"
#include "platform/storage/key_value_store.hpp"

namespace qel::media {

enum class ViewerColorProfile : std::uint8_t {
  displayProfile,  // through the display's colour profile (colour managed)
  displayNative,   // native display values (no colour management)
  sRGBPreview,     // as an sRGB preview
};

inline constexpr std::string_view kViewerColorProfileStorageKey = "player.viewerColorProfile";
inline constexpr std::string_view kLegacyRec709DisplayStyleKey = "player.rec709DisplayStyle";
inline constexpr std::string_view kLegacyRec709DesktopDisplayKey = "player.rec709DesktopDisplay";

std::string_view rawValue(ViewerColorProfile profile);
// Exactly one of "displayProfile", "displayNative", "sRGBPreview".
std::optional<ViewerColorProfile> viewerColorProfile(std::string_view rawValue);

// The profile an older preview-style text stood for: "reference",
// "ndiMonitor", "desktop"; none for anything else.
std::optional<ViewerColorProfile> viewerColorProfileFromLegacyStyle(std::string_view legacyStyle);

// displayProfile and sRGBPreview.
bool isColorManaged(ViewerColorProfile profile);

// The stored profile, migrating the older keys when they decide it. Never
// fails: a store that refuses the migration's writes still yields the
// profile, and the older keys are then read again next time.
ViewerColorProfile loadViewerColorProfile(platform::KeyValueStore& defaults);

// A profile alone is its raw value as one JSON text; another text or type
// fails as plain enumeration decoding does.
platform::Json toJson(ViewerColorProfile profile);
platform::JsonResult<ViewerColorProfile> readViewerColorProfile(const platform::Json& value,
                                                                std::string_view path = {});

}  // namespace qel::media
