#include "app/scopes/scope_store_intents.hpp"

#include "app/scopes/player_scope_store.hpp"

namespace qel::app {

ScopeStoreIntents ScopeStoreIntents::on(PlayerScopeStore& store) {
  return {
      .setKind = [&store](color::VideoScopeKind kind, int slot) { store.setKind(kind, slot); },
      .cycleKind = [&store](
                       int slot, int step,
                       std::optional<std::vector<int>> visibleSlots) { store.cycleKind(slot, step, visibleSlots); },
      .setCount = [&store](int count) { store.setCount(count); },
      .removeSlot = [&store](int slot) { store.removeSlot(slot); },
  };
}

}  // namespace qel::app
