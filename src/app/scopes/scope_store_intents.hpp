// The scope store's editing operations as a view asks for them. A view never
// edits the store itself: the program's intents post each request to the
// store's loop, tests record them or run them on a store directly.
//
// Threads: whatever the functions were made for; `on` calls the store at
// once, so it is for the store's own loop.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "app/scopes/floating_scope_placement.hpp"
#include "color/scopes/video_scope_kind.hpp"

namespace qel::app {

class PlayerScopeStore;

struct ScopeStoreIntents {
  std::function<void(color::VideoScopeKind kind, int slot)> setKind;
  std::function<void(int slot, int step, std::optional<std::vector<int>> visibleSlots)> cycleKind;
  std::function<void(int count)> setCount;
  std::function<void(int slot)> removeSlot;
  // The settings pane's and the floating scopes' edits.
  std::function<void(bool enabled)> setEnabled{};
  std::function<void(color::VideoScopeScale scale)> setScale{};
  std::function<void(color::VideoScopeDetail detail)> setDetail{};
  std::function<void(color::VideoScopeTrace trace)> setTrace{};
  std::function<void(color::VideoScopeGamut gamut)> toggleGuide{};
  std::function<void(bool floating, int slot)> setFloating{};
  std::function<void(FloatingScopePlacement placement, int slot)> setFloatPlacement{};
  // The store's resetLight, when it has one.
  std::function<void()> resetLight{};

  // Calls `store` directly; the store must outlive the functions.
  static ScopeStoreIntents on(PlayerScopeStore& store);
};

}  // namespace qel::app
