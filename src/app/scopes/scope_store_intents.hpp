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

#include "color/scopes/video_scope_kind.hpp"

namespace qel::app {

class PlayerScopeStore;

struct ScopeStoreIntents {
  std::function<void(color::VideoScopeKind kind, int slot)> setKind;
  std::function<void(int slot, int step, std::optional<std::vector<int>> visibleSlots)> cycleKind;
  std::function<void(int count)> setCount;
  std::function<void(int slot)> removeSlot;

  // Calls `store` directly; the store must outlive the functions.
  static ScopeStoreIntents on(PlayerScopeStore& store);
};

}  // namespace qel::app
