// The sending side's colour preferences as it stores them: a record read
// from a JSON object that tolerates missing members, undecodable values
// and the keys older versions wrote.
//
// Thread note: a plain value, safe on any thread.
#pragma once

#include "color/video_color_signal.hpp"
#include "core/codec_vocabulary.hpp"
#include "media/viewer_color_profile.hpp"
#include "platform/data/json.hpp"

namespace qel::media {

struct StreamerColorPreferences {
  ViewerColorProfile viewerColorProfile = ViewerColorProfile::displayProfile;
  ViewerColorProfile ndiViewerColorProfile = ViewerColorProfile::displayProfile;
  color::InputDataLevels inputDataLevels = color::InputDataLevels::auto_;
  core::SignalRange streamDataLevels = core::SignalRange::video;  // stored under "signalRange"

  friend bool operator==(const StreamerColorPreferences&, const StreamerColorPreferences&) = default;

  // Only a value that is not an object fails; each member falls back on its
  // own (a present value that does not decode counts as absent):
  // "viewerColorProfile", else the older "rec709PreviewStyle", else
  // displayProfile; the same for "ndiViewerColorProfile" and
  // "ndiRec709PreviewStyle"; "inputDataLevels", else the older
  // "sourceOverrideEnabled"/"sourceOverrideRange" pair, else auto;
  // "signalRange", else video.
  static platform::JsonResult<StreamerColorPreferences> fromJson(const platform::Json& value,
                                                                 std::string_view path = {});
};

}  // namespace qel::media
