// Which output holds which DeckLink card: a card drives one output at a time.
// An output claims its card's key under its own owner identifier before it
// starts and releases it when it stops; a claim on a card someone else holds
// is refused (the output reports it as deviceBusy).
//
// Threads: any. Each claim and release holds the registry's lock for its
// whole read-compare-write, so of two outputs claiming one card at once
// exactly one wins. The lock nests inside the output device's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "capture/base/capture_lock_ranks.hpp"
#include "platform/data/uuid.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::capture {

// The key of a card: "decklink:" and the persistent identifier when the card
// reports one (non-zero), else "decklink-legacy:<topological id>:<model
// name>:<display name>". Sub-devices of one card share this part; the output
// device adds the sub-device's index to it (DeckLinkOutputDevice::deviceKey),
// so that each sub-device runs an output of its own.
std::string deckLinkOutputDeviceKey(std::int64_t persistentID, std::int64_t topologicalID,
                                    std::string_view modelName, std::string_view displayName);

class DeckLinkOutputOwnership {
 public:
  DeckLinkOutputOwnership() = default;
  DeckLinkOutputOwnership(const DeckLinkOutputOwnership&) = delete;
  DeckLinkOutputOwnership& operator=(const DeckLinkOutputOwnership&) = delete;

  // The process's registry, made on first use and kept to the end.
  static DeckLinkOutputOwnership& shared();

  // True when `owner` now holds the card (also when it already did); false,
  // changing nothing, when another owner holds it.
  bool claim(std::string_view deviceKey, const platform::Uuid& owner);
  // Frees the card only when `owner` holds it: an output can never free a
  // card that another output holds.
  void release(std::string_view deviceKey, const platform::Uuid& owner);

 private:
  platform::OrderedMutex lock_{lock_rank::kDeckLinkOutputOwnership, "DeckLink output ownership"};
  std::map<std::string, platform::Uuid, std::less<>> owners_;
};

}  // namespace qel::capture
