#include "capture/player_decklink_hdr_preference.hpp"

namespace qel::capture {

bool PlayerDeckLinkHDRPreference::load(const platform::KeyValueStore& store) {
  // getBoolean() answers only for a stored boolean, never for a number or a
  // text, so any other type falls back to the default like an absent key.
  return store.getBoolean(key).value_or(true);
}

platform::KeyValueResult<void> PlayerDeckLinkHDRPreference::save(bool enabled, platform::KeyValueStore& store) {
  return store.setBoolean(key, enabled);
}

}  // namespace qel::capture
