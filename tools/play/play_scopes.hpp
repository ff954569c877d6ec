// qel_play's --scopes: which scopes to measure, a defaults store that shows
// them without touching the user's stored layout, and the line a second
// that reports what they measured.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "color/scopes/video_scope_frame.hpp"
#include "color/scopes/video_scope_kind.hpp"
#include "platform/storage/key_value_store.hpp"

namespace qel::tools {

// "waveform,cie": 1 to 4 distinct kind names separated by commas. Errors are
// one line for the user.
std::expected<std::vector<color::VideoScopeKind>, std::string> parseScopeKinds(std::string_view text);

// An in-memory defaults store in which the scopes are shown with `kinds`
// in the first tiles and as many tiles as kinds.
std::shared_ptr<platform::KeyValueStore> scopeDefaults(const std::vector<color::VideoScopeKind>& kinds);

// "scopes: luma 64–940 · 0.0% below · 0.0% above · peak 1000.0 nits" (the
// peak for PQ pictures only); "scopes: no trace" for a picture the scopes
// cannot measure, "scopes: waiting" before the first measurement.
std::string scopeLine(const std::optional<color::VideoScopeFrame>& frame);

}  // namespace qel::tools
