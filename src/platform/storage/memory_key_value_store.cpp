/*
 * Keeps the entries in a sorted map behind one mutex, which each method holds for its whole run.
 * Reads hand out copies, so later writes cannot change what a caller already has. The failure
 * switch is tested before a write touches the map, and reads ignore it.
 */
#include "platform/storage/memory_key_value_store.hpp"

namespace qel::platform {

namespace {

KeyValueStoreError injectedFailure() { return {KeyValueStoreError::Kind::writeFailed, "writes are set to fail"}; }

}  // namespace

KeyValueResult<void> MemoryKeyValueStore::set(std::string_view key, const KeyValue& value) {
  std::lock_guard lock(mutex_);
  if (failingWrites_) return std::unexpected(injectedFailure());
  entries_.insert_or_assign(std::string(key), value);
  return {};
}

std::optional<KeyValue> MemoryKeyValueStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

KeyValueResult<void> MemoryKeyValueStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  // Tested before the lookup, so while writes fail even removing a missing key is an error.
  if (failingWrites_) return std::unexpected(injectedFailure());
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
  return {};
}

bool MemoryKeyValueStore::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return entries_.find(key) != entries_.end();
}

std::vector<std::string> MemoryKeyValueStore::keys(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Sorted order keeps matching keys together: with "a", "vol", "volume" and "w", the prefix "vol"
  // starts at "vol" and stops at "w".
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it) {
    out.push_back(it->first);
  }
  return out;
}

void MemoryKeyValueStore::setFailingWrites(bool failing) {
  std::lock_guard lock(mutex_);
  failingWrites_ = failing;
}

}  // namespace qel::platform
