// The participants whose contributions the local user chose to hide, per
// room. Chat leaves their messages out, the drawing canvas their strokes and
// session review their notes; one instance serves them all, so hiding in one
// place takes effect everywhere. The choice is local, never sent, and
// final: nothing un-hides a sender.
//
// Kept in the store under "editorial.hiddenSenderIdentitiesByRoom" as one
// text value: a JSON object from room key to the room's identities, each
// array in ascending string order. A stored value that is not an object of
// string arrays reads as empty (nothing is repaired; the next hide replaces
// it).
//
// Room keys and identities are kept exactly as given: no trimming, no case
// folding, no limits.
//
// Threads: main loop only. The store may be shared with other users.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/runtime/published.hpp"
#include "platform/runtime/subject.hpp"
#include "platform/storage/key_value_store.hpp"

namespace qel::conference {

class EditorialHiddenSenders {
 public:
  static constexpr std::string_view kStorageKey = "editorial.hiddenSenderIdentitiesByRoom";

  using Identities = std::set<std::string, std::less<>>;
  using Rooms = std::map<std::string, Identities, std::less<>>;

  // Kept in memory only: nothing is loaded or saved.
  EditorialHiddenSenders() = default;
  // Loads what `defaults` holds and saves every change there.
  explicit EditorialHiddenSenders(std::shared_ptr<platform::KeyValueStore> defaults);
  EditorialHiddenSenders(const EditorialHiddenSenders&) = delete;
  EditorialHiddenSenders& operator=(const EditorialHiddenSenders&) = delete;

  // A room appears once somebody was hidden in it.
  const Rooms& rooms() const { return rooms_; }
  // One more on every change of rooms().
  platform::Published<std::int64_t>& revision() { return revision_; }
  // Sent synchronously by hide() after every change.
  platform::Subject<void>& didChange() { return didChange_; }

  // Nothing without a room key, or for an empty room key or identity, or
  // when the identity is hidden there already. Otherwise the identity is
  // hidden in that room, saved, the revision counted and didChange sent.
  void hide(std::string_view identity, std::optional<std::string_view> roomKey);

  // No identity is never hidden; no room key is looked up as the empty key
  // (which hide() never fills, but a stored value may).
  bool isHidden(std::optional<std::string_view> identity, std::optional<std::string_view> roomKey) const;

 private:
  void load();
  void save() const;

  std::shared_ptr<platform::KeyValueStore> defaults_;
  Rooms rooms_;
  platform::Published<std::int64_t> revision_{0};
  platform::Subject<void> didChange_;
};

}  // namespace qel::conference
