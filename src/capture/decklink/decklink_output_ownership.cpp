/*
 * Builds the key that names a card and keeps the map from key to owner. claim() adds an entry and
 * release() erases it, so a key without an entry is free.
 */
#include "capture/decklink/decklink_output_ownership.hpp"

#include <mutex>

#include <fmt/format.h>


namespace qel::capture {

std::string deckLinkOutputDeviceKey(std::int64_t persistentID, std::int64_t topologicalID,
                                    std::string_view modelName, std::string_view displayName) {
  if (persistentID != 0) return fmt::format("decklink:{}", persistentID);
  return fmt::format("decklink-legacy:{}:{}:{}", topologicalID, modelName, displayName);
}

DeckLinkOutputOwnership& DeckLinkOutputOwnership::shared() {
  static DeckLinkOutputOwnership registry;
  return registry;
}

bool DeckLinkOutputOwnership::claim(std::string_view deviceKey, const platform::Uuid& owner) {
  std::lock_guard guard(lock_);
  // try_emplace leaves an existing entry untouched, so one call both looks up and claims. Repeated
  // claims by one owner are not counted: a single release frees the card.
  const auto [entry, inserted] = owners_.try_emplace(std::string(deviceKey), owner);
  return inserted || entry->second == owner;
}

void DeckLinkOutputOwnership::release(std::string_view deviceKey, const platform::Uuid& owner) {
  std::lock_guard guard(lock_);
  const auto entry = owners_.find(deviceKey);
  if (entry != owners_.end() && entry->second == owner) owners_.erase(entry);
}

}  // namespace qel::capture
