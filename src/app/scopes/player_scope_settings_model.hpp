// The choices of the scope settings pane that depend on more than the
// stored value: which scales the Scale row offers for the signal on screen,
// and which of them shows as chosen.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "color/scopes/scope_transfer_tag.hpp"
#include "color/scopes/video_scope_kind.hpp"

namespace qel::app {

struct PlayerScopeSettingsModel {
  // The scales that stay themselves for `tag`, in case order: nits only
  // for PQ.
  static std::vector<color::VideoScopeScale> scaleChoices(std::optional<color::ScopeTransferTag> tag);
  // The stored scale as it is shown for `tag`; the store keeps its own
  // value, so nits comes back with the next PQ stream.
  static color::VideoScopeScale selectedScale(color::VideoScopeScale stored,
                                              std::optional<color::ScopeTransferTag> tag);

  static std::string label(color::VideoScopeScale scale);
  static std::string label(color::VideoScopeDetail detail);
  static std::string label(color::VideoScopeTrace trace);
  static std::string label(color::VideoScopeGamut gamut);
};

}  // namespace qel::app
