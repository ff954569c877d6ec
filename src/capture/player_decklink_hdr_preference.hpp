// The stored choice whether the DeckLink output carries HDR metadata: the
// boolean under "player.deckLinkHDREnabled"; absent means true.
#pragma once

#include <string_view>

#include "platform/storage/key_value_store.hpp"

namespace qel::capture {

struct PlayerDeckLinkHDRPreference {
  static constexpr std::string_view key = "player.deckLinkHDREnabled";

  // The stored boolean; true when the key is absent or holds another type.
  static bool load(const platform::KeyValueStore& store);
  static platform::KeyValueResult<void> save(bool enabled, platform::KeyValueStore& store);
};

}  // namespace qel::capture
