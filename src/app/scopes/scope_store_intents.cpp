/*
 * Fills the table of editing functions with calls that go straight to one store, on whichever
 * thread invokes them. The functions hold a reference to the store, so copies of the table all
 * edit that same store and none keeps it alive.
 */
#include "app/scopes/scope_store_intents.hpp"

#include "app/scopes/player_scope_store.hpp"

namespace qel::app {

ScopeStoreIntents ScopeStoreIntents::on(PlayerScopeStore& store) {
  // Designated initialisers must follow the order in which the members are declared; a new member
  // needs its entry at the matching place.
  return {
      .setKind = [&store](color::VideoScopeKind kind, int slot) { store.setKind(kind, slot); },
      .cycleKind = [&store](
                       int slot, int step,
                       std::optional<std::vector<int>> visibleSlots) { store.cycleKind(slot, step, visibleSlots); },
      .setCount = [&store](int count) { store.setCount(count); },
      .removeSlot = [&store](int slot) { store.removeSlot(slot); },
      .setEnabled = [&store](bool enabled) { store.setEnabled(enabled); },
      .setScale = [&store](color::VideoScopeScale scale) { store.setScale(scale); },
      .setDetail = [&store](color::VideoScopeDetail detail) { store.setDetail(detail); },
      .setTrace = [&store](color::VideoScopeTrace trace) { store.setTrace(trace); },
      .toggleGuide = [&store](color::VideoScopeGamut gamut) { store.toggleGuide(gamut); },
      .setFloating = [&store](bool floating, int slot) { store.setFloating(floating, slot); },
      .setFloatPlacement = [&store](FloatingScopePlacement placement,
                                    int slot) { store.setFloatPlacement(placement, slot); },
      .resetLight =
          [&store] {
            // Tested at each call, not when the table is made, so a resetLight given to the store
            // later still runs.
            if (store.resetLight) store.resetLight();
          },
  };
}

}  // namespace qel::app
