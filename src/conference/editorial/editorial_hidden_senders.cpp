#include "conference/editorial/editorial_hidden_senders.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "conference/editorial/editorial_characters.hpp"
#include "platform/data/json.hpp"

namespace qel::conference {

EditorialHiddenSenders::EditorialHiddenSenders(std::shared_ptr<platform::KeyValueStore> defaults)
    : defaults_(std::move(defaults)) {
  load();
}

void EditorialHiddenSenders::load() {
  if (!defaults_) return;
  const auto text = defaults_->getText(kStorageKey);
  if (!text) return;
  const auto stored = platform::parseJson(*text);
  if (!stored || !stored->is_object()) return;
  // One malformed room discards the whole value: stored data is dropped,
  // not repaired.
  Rooms rooms;
  for (const auto& [roomKey, identities] : stored->items()) {
    if (!identities.is_array()) return;
    auto& set = rooms[roomKey];
    for (const auto& identity : identities) {
      if (!identity.is_string()) return;
      set.insert(identity.get<std::string>());
    }
  }
  rooms_ = std::move(rooms);
}

void EditorialHiddenSenders::save() const {
  if (!defaults_) return;
  auto stored = platform::Json::object();
  for (const auto& [roomKey, identities] : rooms_) {
    std::vector<std::string> sorted(identities.begin(), identities.end());
    // Two spellings of one text sort alike; their bytes keep the order total.
    std::ranges::sort(sorted, [](const std::string& left, const std::string& right) {
      if (precedesInStringOrder(left, right)) return true;
      return !precedesInStringOrder(right, left) && left < right;
    });
    stored[roomKey] = sorted;
  }
  // A failed write leaves the choice in force for this run; the next change
  // writes the whole map again.
  if (const auto text = platform::dumpJson(stored)) (void)defaults_->setText(kStorageKey, *text);
}

void EditorialHiddenSenders::hide(std::string_view identity, std::optional<std::string_view> roomKey) {
  if (!roomKey || roomKey->empty() || identity.empty()) return;
  auto room = rooms_.find(*roomKey);
  if (room == rooms_.end()) room = rooms_.emplace(std::string(*roomKey), Identities{}).first;
  if (!room->second.emplace(identity).second) return;
  save();
  revision_.set(revision_.value() + 1);
  didChange_.send();
}

bool EditorialHiddenSenders::isHidden(std::optional<std::string_view> identity,
                                      std::optional<std::string_view> roomKey) const {
  if (!identity) return false;
  const auto room = rooms_.find(roomKey.value_or(std::string_view()));
  return room != rooms_.end() && room->second.contains(*identity);
}

}  // namespace qel::conference
